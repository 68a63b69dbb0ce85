// Member selection by name pattern. Only the file part of a stored name is compared, folded to
// upper case, with a wildcard rule in which "*" and "?" never cross ":", ".", "/" or "\".
#pragma once

#include "dov/run.hpp"

// The text after the last "/" or "\" of name (all of it when it has neither); a ":" does not
// end a directory, so a drive prefix such as "A:" stays. The archive name's rule; a stored
// name's is the platform's stored_file_part.
const char* file_part(const char* name);
// 1 when name matches any pattern of the list.
int member_selected(const char* name, const pattern_node* patterns);
// 1 when the stored file part of name, cut before its first ";", "*", "," or " ", matches
// pattern.
int match_member_name(const char* name, const char* pattern);
// 1 when the two texts match. Both are read alike, so a "?" in a name is a wildcard too.
int wild_match(const char* name, const char* pattern);
