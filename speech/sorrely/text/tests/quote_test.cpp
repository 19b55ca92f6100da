#include "sorrely/text/quote.h"

#include <gtest/gtest.h>

namespace sorrely {
namespace {

TEST(QuoteText, QuotesLikeTheServerMessagesShowValues) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"mp3", "'mp3'"},
      {"", "''"},
      {"it's", "\"it's\""},             // a single quote alone switches to double quotes
      {"say \"hi\"", "'say \"hi\"'"},   // a double quote alone keeps single quotes
      {"it's \"x\"", "'it\\'s \"x\"'"}, // both: single quotes, the single one escaped
      {"a\\b", "'a\\\\b'"},
      {"tab\there\nnl\rcr", "'tab\\there\\nnl\\rcr'"},
      {std::string("nul\0x", 5), "'nul\\x00x'"},
      {"del\x7f", "'del\\x7f'"},
      {"caf\xc3\xa9 \xe6\x97\xa5", "'caf\xc3\xa9 \xe6\x97\xa5'"}, // printable text stays as it is
      {"nb\xc2\xa0sp", "'nb\\xa0sp'"},                            // no-break space is a separator
      {"zw\xe2\x80\x8bj", "'zw\\u200bj'"},   // zero-width space is a format char
      {"\xf3\xa0\x80\x81", "'\\U000e0001'"}, // tag character
      {"bad\xff", "'bad\\xff'"},             // not UTF-8
  };
  for (const auto &c : cases)
    EXPECT_EQ(quote_text(c.in), c.out) << c.in;
}

} // namespace
} // namespace sorrely
