#pragma once

#include <memory>

#include "app/helper.h"
#include "shell/bound_object.h"

namespace vorn::app {

// The objects whose methods the page calls. Each holds the Helper and describes its
// methods to the window shell.
struct BindingsApp {
  std::shared_ptr<Helper> helper;
  shell::BoundObject Bind() const;
};
struct BindingsConfig {
  std::shared_ptr<Helper> helper;
  shell::BoundObject Bind() const;
};
struct BindingsSystem {
  std::shared_ptr<Helper> helper;
  shell::BoundObject Bind() const;
};
struct BindingsTunnel {
  std::shared_ptr<Helper> helper;
  shell::BoundObject Bind() const;
};
struct BindingsVorn {
  std::shared_ptr<Helper> helper;
  shell::BoundObject Bind() const;
};

// The five objects in binding order.
std::vector<shell::BoundObject> BindAll(const std::shared_ptr<Helper>& helper);

}  // namespace vorn::app
