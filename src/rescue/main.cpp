#include "platform/platform.hpp"
#include "rescue/rescue.hpp"

int main(int argc, char** argv) {
    take_arguments(&argc, &argv);
    // A rescue reads a disk image that another program may still hold open for writing.
    share_archives_with_writers();
    text_is_utf8();
    exit_program(rescue_main(argc, argv));
}
