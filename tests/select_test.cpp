/*
 * Pins down which member names a list of wildcard patterns selects. A table drives member_selected
 * with one pattern at a time, then a linked list of two shows that a match on either is enough.
 * The last test calls wild_match directly on bare texts.
 */
#include <gtest/gtest.h>

#include "cli.hpp"
#include "dov/select.hpp"

namespace {

// A star covers one dot-separated part, so *.* takes READ.ME but not A.B.X. Pattern text between a
// star and the next dot does not count: *Q.TXT takes XYZ.TXT.
TEST(Select, MemberNamePatterns) {
    struct {
        const char* name;
        const char* pattern;
        // Compared as an exact int, so a match must return 1, not just any nonzero value.
        int result;
    } rows[] = {
        {"README", "*.*", 1},
        {"README", "*", 1},
        {"README.", "*", 1},
        {"READ.ME", "*", 0},
        {"READ.ME", "*.*", 1},
        {"A.B.X", "*.*", 0},
        {"A.B.X", "*.*.*", 1},
        {"A.B.", "*.*", 1},
        {"readme.txt", "README.TXT", 1},
        {"FOO", "FOO.", 1},
        {"FOO.", "FOO", 1},
        {"FOO", "FOO.*", 1},
        {"FOO.X", "FOO", 0},
        {"FO", "FO?", 0},
        {"FOO", "F?O", 1},
        {"F.X", "F?.X", 0},
        {"ABCDEF.TXT", "A*.TXT", 1},
        {"XBC.TXT", "A*.TXT", 0},
        {"XYZ.TXT", "*Q.TXT", 1},
        {"ABC", "ABC*", 1},
        {"ABC.TXT", "ABC*", 0},
        {"X.DOC", "*.D*", 1},
        {"X.DOC", "*.D", 0},
        {"X.Z", "*.?", 1},
        {"X.ZZ", "*.?", 0},
        {"X", "*.?", 0},
        {"SUB\\MAIN.TXT", "MAIN.TXT", 1},
        {"sub/main.txt", "*.TXT", 1},
        {"a\\b/x.d", "X.D", 1},
        {"a/b\\x.d", "X.D", 1},
        {"SUB\\MAIN.TXT", "SUB\\*.TXT", 0},
        // On Windows a ":" ends a directory of a stored name, as "\\" does.
        {"A:MAIN.TXT", "*.TXT", cli::posix_or_windows(0, 1)},
        {"A:MAIN.TXT", "*:*.TXT", cli::posix_or_windows(1, 0)},
        {"A:MAIN.TXT", "*.*", cli::posix_or_windows(0, 1)},
        {"A:\\MAIN.TXT", "*.*", 1},
        {"MAIN.TXT;1", "MAIN.TXT", 1},
        {"MY FILE.TXT", "MY", 1},
        {"MY FILE.TXT", "*.TXT", 0},
        {"A,B.TXT", "A", 1},
        {"A?X", "ABX", 1},
        {"", "*.*", 1},
        {"", "?", 0},
        {"\xE4.TXT", "\xC4.TXT", 0},
        {"\xE4.TXT", "\xE4.txt", 1}, // only a-z fold
    };
    for (const auto& row : rows) {
        // The null link ends the list here, so each row's result depends on its own pattern alone.
        pattern_node one{row.pattern, nullptr};
        EXPECT_EQ(member_selected(row.name, &one), row.result)
            << "[" << row.name << "] [" << row.pattern << "]";
    }
}

TEST(Select, AnyPatternOfTheListSelects) {
    pattern_node doc{"*.DOC", nullptr};
    // The head links to doc, which must therefore be declared first.
    pattern_node txt{"*.TXT", &doc};
    EXPECT_EQ(member_selected("README.TXT", &txt), 1);
    // Fails the head pattern *.TXT and is selected through the second node.
    EXPECT_EQ(member_selected("NOTES.DOC", &txt), 1);
    EXPECT_EQ(member_selected("README", &txt), 0);
}

TEST(Select, WildMatchTreatsBothTextsAlike) {
    EXPECT_EQ(wild_match("*.TXT", "ABC.TXT"), 1);
    // Two empty texts match, but an empty one against a letter fails in either order.
    EXPECT_EQ(wild_match("", ""), 1);
    EXPECT_EQ(wild_match("A", ""), 0);
    EXPECT_EQ(wild_match("", "A"), 0);
}

} // namespace
