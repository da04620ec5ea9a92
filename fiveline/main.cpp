#include "line_writer.h"

#include <array>
#include <string_view>

// Failed writes are not reported and leave the exit status at 0; a broken pipe
// ends the process by SIGPIPE inside write_line.
int main()
{
    using namespace std::string_view_literals;

    // Each special character is a raw byte inside its text, never an escape
    // added on output. Text 5 is UTF-8: 7 + 2 characters of 3 bytes, around a CR.
    constexpr std::array texts{
        "tome\tjack"sv,           // horizontal tab
        "tome\njack"sv,           // line feed
        "tome\\jack"sv,           // backslash
        "tome\"jack"sv,           // double quote
        "中华人民共和国\r我爱"sv, // carriage return
    };

    // A source saved or compiled in another encoding changes these bytes.
    static_assert(texts[0].size() == 9 && texts[1].size() == 9 && texts[2].size() == 9 &&
                  texts[3].size() == 9 && texts[4].size() == 28);
    static_assert(texts[4].substr(0, 3) == "\xE4\xB8\xAD"sv && texts[4][21] == '\r');

    for (const std::string_view text : texts) {
        write_line(text);
    }
}
