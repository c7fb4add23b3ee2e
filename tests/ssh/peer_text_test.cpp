// Peer text reaches logs, error texts and the terminal only cleaned and bounded.

#include "ssh/peer_text.h"

#include <gtest/gtest.h>

namespace vorn::ssh {
namespace {

TEST(PeerTextTest, ControlCharactersAndBrokenUtf8BecomeMarksAndLongTextIsCut) {
  struct Case {
    const char* name;
    std::string in;
    std::size_t max;
    bool multiLine;
    std::string want;
  } cases[] = {
      {"plain", "aes128-ctr,aes256-ctr", 256, false, "aes128-ctr,aes256-ctr"},
      {"escape sequence", "evil\x1b[2J\x07", 256, false, "evil?[2J?"},
      {"line breaks in one line", "a\r\nb\tc", 256, false, "a??b?c"},
      {"banner keeps its lines", "Welcome\r\n\tto the node\r\n\x1b]0;x\x07", 256, true,
       "Welcome\n\tto the node\n?]0;x?"},
      {"delete", "a\x7f", 256, false, "a?"},
      {"utf-8 kept", "gr\xc3\xbc\xc3\x9f \xe2\x9c\x93", 256, false,
       "gr\xc3\xbc\xc3\x9f \xe2\x9c\x93"},
      {"c1 control (CSI)",
       "a\xc2\x9b"
       "2J",
       256, false, "a?2J"},
      {"raw c1 byte",
       "a\x9b"
       "2J",
       256, false, "a?2J"},
      {"truncated sequence", "a\xe2\x9c", 256, false, "a??"},
      {"overlong slash", "\xc0\xaf", 256, false, "??"},
      {"cut", std::string(300, 'x'), 256, false, std::string(256, 'x') + "..."},
      {"cut before a character that does not fit", "abc\xe2\x9c\x93", 5, false, "abc..."},
      {"exactly the limit", "abcde", 5, false, "abcde"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The limit counts bytes of kept text without the added dots: 300 letters become 256 plus
    // "...", and a 3-byte character that would end at byte 6 is dropped whole under a limit of 5.
    EXPECT_EQ(PeerText(tc.in, tc.max, tc.multiLine), tc.want);
  }
}

}  // namespace
}  // namespace vorn::ssh
