# fish completion for tarnquill-send
set -l commands scan offer package pair devices send help
complete -c tarnquill-send -f
complete -c tarnquill-send -s h -l help -d 'Show the help and exit'
complete -c tarnquill-send -s V -l version -d 'Show the version and exit'
complete -c tarnquill-send -n "not __fish_seen_subcommand_from $commands" -a scan -d 'Check a selection and print it as JSON'
complete -c tarnquill-send -n "not __fish_seen_subcommand_from $commands" -a offer -d 'Print the offer the receiver would get'
complete -c tarnquill-send -n "not __fish_seen_subcommand_from $commands" -a package -d 'Write the selection into one package file'
complete -c tarnquill-send -n "not __fish_seen_subcommand_from $commands" -a pair -d 'Show the pairing QR code'
complete -c tarnquill-send -n "not __fish_seen_subcommand_from $commands" -a devices -d 'List the receivers on the local network'
complete -c tarnquill-send -n "not __fish_seen_subcommand_from $commands" -a send -d 'Send over the local network to a paired device'
complete -c tarnquill-send -n "not __fish_seen_subcommand_from $commands" -a help -d 'Show the help of a command'
complete -c tarnquill-send -n "__fish_seen_subcommand_from help" -a "scan offer package pair devices send"
complete -c tarnquill-send -n "__fish_seen_subcommand_from scan offer package send" -F
complete -c tarnquill-send -n "__fish_seen_subcommand_from offer" -l key-hex -x -d 'Make the source identifier with these 64 hexadecimal digits ("-": standard input)'
complete -c tarnquill-send -n "__fish_seen_subcommand_from package" -l output -x -a '(__fish_complete_directories)' -d 'Folder for the package'
complete -c tarnquill-send -n "__fish_seen_subcommand_from pair" -l show-code -d 'Also print the pairing code'
complete -c tarnquill-send -n "__fish_seen_subcommand_from send" -l to -x -d 'The receiver at this HOST:PORT'
complete -c tarnquill-send -n "__fish_seen_subcommand_from send" -l device -x -d 'The device of this name'
complete -c tarnquill-send -n "__fish_seen_subcommand_from send devices" -l json -d 'Print one JSON object a line'
complete -c tarnquill-send -n "__fish_seen_subcommand_from send package" -s q -l quiet -d 'Show no progress'
