// The info page as it goes out: Shift_JIS bytes, produced once with
// iconv -f UTF-8 -t SHIFT_JIS and kept here, one literal per line with its
// text beside it. Every line ends in CR LF, the last (empty) one included.
#include <cstddef>
#include <span>

#include "counter/webmain.h"

namespace tolvexap {
namespace {

constexpr char kInfoPage[] =
    //  1 <html>
    "<html>\r\n"
    //  2 (empty)
    "\r\n"
    //  3 <!-- 文字化け対策文字列だよ(MOJIBAKE TAISAKU) -->
    "<!-- \x95\xb6\x8e\x9a\x89\xbb\x82\xaf\x91\xce\x8d\xf4\x95\xb6\x8e\x9a\x97\xf1\x82\xbe\x82\xe6"
    "(MOJIBAKE TAISAKU) -->\r\n"
    //  4 (empty)
    "\r\n"
    //  5 <head>
    "<head>\r\n"
    //  6 <meta http-equiv="Content-type" content="text/html; charset=Shift_JIS">
    "<meta http-equiv=\"Content-type\" content=\"text/html; charset=Shift_JIS\">\r\n"
    //  7 <title>Kestrin カウンタ情報</title>
    "<title>Kestrin \x83\x4a\x83\x45\x83\x93\x83\x5e\x8f\xee\x95\xf1" "</title>\r\n"
    //  8 </head>
    "</head>\r\n"
    //  9 (empty)
    "\r\n"
    // 10 <body>
    "<body>\r\n"
    // 11 <h2 align="center">Kestrinカウンタ Version 1.00</h2>
    "<h2 align=\"center\">Kestrin\x83\x4a\x83\x45\x83\x93\x83\x5e" " Version 1.00</h2>\r\n"
    // 12 <hr>
    "<hr>\r\n"
    // 13 <div>アクセスカウンタ</div>
    "<div>\x83\x41\x83\x4e\x83\x5a\x83\x58\x83\x4a\x83\x45\x83\x93\x83\x5e" "</div>\r\n"
    // 14 </body>
    "</body>\r\n"
    // 15 (empty)
    "\r\n"
    // 16 </html>
    "</html>\r\n"
    // 17 (empty)
    "\r\n";

constexpr std::size_t kInfoPageSize = sizeof(kInfoPage) - 1;  // without the literal's NUL
static_assert(kInfoPageSize == 311);

}  // namespace

std::span<const char> InfoPageBytes() { return {kInfoPage, kInfoPageSize}; }

}  // namespace tolvexap
