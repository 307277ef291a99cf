// Catches vishost showing a name otherwise than run-vis does: a control or bidirectional
// character let through, or a byte that is no UTF-8 shown as another. Both are held to the one
// table of names in fixtures/shown_names.tsv.
#include "files.h"
#include "system/text.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

std::string percentDecoded(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i)
        if (s[i] == '%' && i + 2 < s.size()) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    return out;
}

TEST(ShownNames, EachNameOfTheSharedTableIsShownAsItSays) {
    std::istringstream table(readFile(exeDir() + "fixtures\\shown_names.tsv"));
    int rows = 0;
    for (std::string line; std::getline(table, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        const size_t tab = line.find('\t');
        ASSERT_NE(tab, std::string::npos) << line;
        const std::string name = percentDecoded(line.substr(0, tab));
        const std::string shown = line.substr(tab + 1);
        EXPECT_EQ(printable(name), shown) << line;
        EXPECT_EQ(printable(shown), shown) << line;
        // The form a program reads the name back from is the table's own first column.
        EXPECT_EQ(percentDecoded(percentEncoded(name)), name) << line;
        ++rows;
    }
    EXPECT_GT(rows, 10);
}

} // namespace
