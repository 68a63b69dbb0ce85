/*
 * Runs a table of comma-separated texts through parse_recovery and compares its return value and
 * the five parsed fields with the expected ones.
 */
#include <gtest/gtest.h>
#include <string>

#include "cli.hpp"
#include "dov/run.hpp"

namespace {

TEST(Recovery, ParsesLikeTheFormattedInputConversion) {
    struct {
        const char* text;
        // Expected return value: 1 when text that is not blank fails to begin with a number, 0 for
        // blank text or a parse that stops later.
        int usage;
        // A -1 is either parsed or left from the reset: "-1,5" reads hdr as -1 but never reaches
        // size.
        int32_t hdr, data, size;
        // Keeps the low 16 bits: 65537 is 0x10001, which leaves 1.
        int16_t type;
        // Ends at white space but not at a comma, and after 19 characters at most.
        const char* name;
    } rows[] = {
        {"100", 0, 100, -1, -1, -1, ""},
        {"-1,5", 0, -1, 5, -1, -1, ""},
        {"1,2,3,0,out.txt", 0, 1, 2, 3, 0, "out.txt"},
        {"1,2,3,0,out.txt,old", 0, 1, 2, 3, 0, "out.txt,old"},
        {"1,2,3,1,a b", 0, 1, 2, 3, 1, "a"},
        {" 7, +8,\t-9, 1,  nm", 0, 7, 8, -9, 1, "nm"},
        {"1 ,2", 0, 1, -1, -1, -1, ""},  // no comma right after the number: stop
        {"1,x,3", 0, 1, -1, -1, -1, ""}, // a number without digits stops the parse
        {"1,2,3,0,", 0, 1, 2, 3, 0, ""}, // nothing for the name
        {"5junk", 0, 5, -1, -1, -1, ""},
        {"", 0, -1, -1, -1, -1, ""},
        {"  \t", 0, -1, -1, -1, -1, ""},
        {",5", 1, -1, -1, -1, -1, ""},
        {"x", 1, -1, -1, -1, -1, ""},
        {"-", 1, -1, -1, -1, -1, ""},
        {"1,2,3,0,ABCDEFGHIJKLMNOPQRSTUVWXYZ", 0, 1, 2, 3, 0, "ABCDEFGHIJKLMNOPQRS"},
        // Read as 64-bit numbers on every system, then cut to their low 32 bits.
        {"4294967296,4294967295,2147483648", 0, 0, -1, INT32_MIN, -1, ""},
        {"99999999999999999999,-99999999999999999999", 0, -1, 0, -1, -1, ""}, // saturated
        {"0,0,0,65537", 0, 0, 0, 0, 1, ""},
        {"0,0,0,-2", 0, 0, 0, 0, -2, ""},
    };
    for (const auto& row : rows) {
        recovery_values values;
        // Must precede the parse, since rows that stop early expect these defaults in the fields
        // not reached.
        reset_recovery(&values);
        EXPECT_EQ(parse_recovery(row.text, &values), row.usage) << row.text;
        EXPECT_EQ(values.hdr, row.hdr) << row.text;
        EXPECT_EQ(values.data, row.data) << row.text;
        EXPECT_EQ(values.size, row.size) << row.text;
        EXPECT_EQ(values.type, row.type) << row.text;
        EXPECT_STREQ(values.name, row.name) << row.text;
    }
}

} // namespace
