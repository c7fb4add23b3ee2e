#include "models/naming.h"

#include <cctype>

namespace vorn::models {

std::string SnakeCase(std::string_view name) {
  std::string out;
  auto isUpper = [](char c) { return std::isupper(static_cast<unsigned char>(c)) != 0; };
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (isUpper(c) && i > 0) {
      bool prevUpper = isUpper(name[i - 1]);
      bool nextLower = i + 1 < name.size() && !isUpper(name[i + 1]) && name[i + 1] != '_';
      // A new word starts at a capital after a lower-case letter, or at the last
      // capital of a run that a lower-case letter follows ("HTTPServer" -> http_server).
      if ((!prevUpper || nextLower) && out.back() != '_') out += '_';
    }
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

}  // namespace vorn::models
