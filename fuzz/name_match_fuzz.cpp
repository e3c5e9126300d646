// The listing pattern matcher against a table-driven model: * any run, ?
// any one byte, ASCII case ignored, and once the name is used up the rest of
// the pattern matches only if it is stars and dots.
#include "posix/files/files.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

static char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

static bool model(const std::string &p, const std::string &n)
{
    // at[i][j]: pattern from i matches name from j
    size_t pl = p.size(), nl = n.size();
    std::vector<std::vector<char>> at(pl + 1, std::vector<char>(nl + 1, 0));
    for (size_t i = pl + 1; i-- > 0;) {
        bool rest_stars_dots = p.find_first_not_of("*.", i) == std::string::npos;
        at[i][nl] = rest_stars_dots;
        for (size_t j = nl; j-- > 0;) {
            if (i == pl)
                at[i][j] = 0;
            else if (p[i] == '*')
                at[i][j] = at[i + 1][j] || at[i][j + 1];
            else
                at[i][j] = (p[i] == '?' || lower(p[i]) == lower(n[j])) && at[i + 1][j + 1];
        }
    }
    return at[0][0];
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 512)
        return 0;
    const char *bytes = reinterpret_cast<const char *>(data);
    const char *split = static_cast<const char *>(memchr(bytes, '\0', size));
    size_t pattern_length = split ? static_cast<size_t>(split - bytes) : size;
    std::string pattern(bytes, pattern_length);
    std::string name = split ? std::string(split + 1, size - pattern_length - 1) : std::string();
    name = name.c_str();
    bool got = posix_name_matches(pattern.c_str(), name.c_str());
    if (got != model(pattern, name))
        abort();
    return 0;
}
