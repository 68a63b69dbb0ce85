// What the container readers share: their dispatch, the ranges of a medium that cannot be read,
// and their names.
#include <algorithm>
#include <cstring>

#include "platform/platform.hpp"
#include "rescue/container.hpp"

uint32_t before_bad(const container& c, uint64_t offset, uint32_t count, int* reason) {
    // The first range that ends past offset is the only one that can be reached first.
    const auto reached =
        std::upper_bound(c.bad.begin(), c.bad.end(), offset,
                         [](uint64_t position, const bad_range& r) { return position < r.end; });
    if (reached == c.bad.end() || reached->start >= offset + count) return count;
    *reason = reached->reason;
    return reached->start > offset ? static_cast<uint32_t>(reached->start - offset) : 0;
}

uint32_t read_container(void* context, uint8_t* buffer, uint32_t count, uint64_t offset,
                        int* reason) {
    auto* c = static_cast<container*>(context);
    switch (c->kind) {
    case CONTAINER_SPLIT:
        return read_split(c, buffer, count, offset, reason);
    case CONTAINER_EWF:
        return read_ewf(c, buffer, count, offset, reason);
    case CONTAINER_D88: {
        const uint32_t n = before_bad(*c, offset, count, reason);
        if (n > 0) std::memcpy(buffer, c->disk.data() + offset, n);
        return n;
    }
    default:
        return 0;
    }
}

void close_container(container* c) {
    for (int16_t& h : c->held) {
        close_file(h);
        h = -1;
    }
    if (c->kind == CONTAINER_EWF) close_ewf(c);
}

const char* container_name(container_kind kind) {
    switch (kind) {
    case CONTAINER_EWF:
        return "ewf";
    case CONTAINER_SPLIT:
        return "split";
    case CONTAINER_D88:
        return "d88";
    default:
        return nullptr;
    }
}
