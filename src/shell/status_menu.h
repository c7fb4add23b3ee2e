#pragma once

#include <functional>
#include <string>
#include <vector>

namespace vorn::shell {

// One entry of the status icon's menu. A click does what is set: runs `call` off the
// window's thread (as the page's calls run, and refused the same way once the program
// has begun to end), puts `copy` on the clipboard, or opens `open` in the browser. An
// entry with a submenu does nothing itself.
struct StatusMenuItem {
  std::string label;
  bool enabled = true;
  std::function<void()> call;
  std::string copy;
  std::string open;
  std::vector<StatusMenuItem> submenu;
};

// What the status icon shows: the program's icon in one of three looks, the text a host
// shows when the pointer rests on it, and the entries above the window's own ("Открыть
// Vorn", "Выйти"), which the shell adds.
struct StatusMenu {
  enum class Look {
    Idle,       // nothing runs: grey
    Running,    // something runs: the program's own colours
    Attention,  // something failed or cannot reach its local app: with an amber dot
  };
  Look look = Look::Idle;
  std::string tooltip;
  std::vector<StatusMenuItem> items;
};

}  // namespace vorn::shell
