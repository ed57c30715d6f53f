# fish completion for tarnquill-receive
set -l commands unpack serve help
complete -c tarnquill-receive -f
complete -c tarnquill-receive -s h -l help -d 'Show the help and exit'
complete -c tarnquill-receive -s V -l version -d 'Show the version and exit'
complete -c tarnquill-receive -n "not __fish_seen_subcommand_from $commands" -a unpack -d 'Import the books of a package file into a library'
complete -c tarnquill-receive -n "not __fish_seen_subcommand_from $commands" -a serve -d 'Receive over the local network'
complete -c tarnquill-receive -n "not __fish_seen_subcommand_from $commands" -a help -d 'Show the help of a command'
complete -c tarnquill-receive -n "__fish_seen_subcommand_from help" -a "unpack serve"
complete -c tarnquill-receive -n "__fish_seen_subcommand_from unpack" -F
complete -c tarnquill-receive -n "__fish_seen_subcommand_from unpack serve" -l library -r -a '(__fish_complete_directories)' -d 'The library folder'
complete -c tarnquill-receive -n "__fish_seen_subcommand_from serve" -l code -r -d 'The pairing code'
complete -c tarnquill-receive -n "__fish_seen_subcommand_from serve" -l key-file -r -F -d 'Read the pairing key from this file'
complete -c tarnquill-receive -n "__fish_seen_subcommand_from serve" -l port -r -d 'Listen on this port'
complete -c tarnquill-receive -n "__fish_seen_subcommand_from serve" -l address -r -d 'Listen on this address only'
complete -c tarnquill-receive -n "__fish_seen_subcommand_from serve" -l advertise -r -d 'Announce the receiver as this name'
complete -c tarnquill-receive -n "__fish_seen_subcommand_from serve" -l decline -d 'Decline every offer'
complete -c tarnquill-receive -n "__fish_seen_subcommand_from serve" -l request -r -a 'all none' -d 'Books to ask for'
complete -c tarnquill-receive -n "__fish_seen_subcommand_from serve" -l discard -d 'Read the books and store nothing'
complete -c tarnquill-receive -n "__fish_seen_subcommand_from serve" -l handshake-deadline-ms -r -d 'Longest handshake'
complete -c tarnquill-receive -n "__fish_seen_subcommand_from serve" -l idle-deadline-ms -r -d 'Longest silence of a paired sender'
complete -c tarnquill-receive -n "__fish_seen_subcommand_from serve" -l turn-deadline-ms -r -d 'Longest wait of an offer for its turn'
complete -c tarnquill-receive -n "__fish_seen_subcommand_from serve" -l pending-handshakes -r -d 'Handshakes at once'
