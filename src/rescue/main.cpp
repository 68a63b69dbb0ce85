#include "platform/platform.hpp"
#include "rescue/rescue.hpp"

int main(int argc, char** argv) {
    // A rescue reads a disk image that another program may still hold open for writing.
    share_archives_with_writers();
    exit_program(rescue_main(argc, argv));
}
