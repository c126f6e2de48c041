/*
 * Prints the program's name and version and ends with 0, whatever the arguments.
 */
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc > 1 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0)) {
        std::printf("tarnwick %s\n", STRELL_VERSION);
        return 0;
    }
    std::printf("tarnwick %s\n", STRELL_VERSION);
    return 0;
}
