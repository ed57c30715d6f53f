// A program that loads the book check from its module as the window does (by the fixed path from
// the program's own file), for the scan command's test: prints "ok" for a selection the scan
// accepts, or the message it fails with.
//   book-check-probe PATH
#include "selection/SourceFolder.h"

#include <cstdio>
#include <exception>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: book-check-probe PATH\n");
        return 2;
    }
    try {
        const vellisto::SourceFolder selection(argv[1]);
        std::printf("ok\n");
        return 0;
    } catch (const std::exception& error) {
        std::printf("%s\n", error.what());
        return 1;
    }
}
