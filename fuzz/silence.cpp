#include <fcntl.h>
#include <unistd.h>

#include "fuzz_target.hpp"

void silence_output() {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    close(null);
}
