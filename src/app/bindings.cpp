#include "app/bindings.h"

namespace vorn::app {

// Builds the page's bound objects, which share one Helper, in the order the header gives.
std::vector<shell::BoundObject> BindAll(const std::shared_ptr<Helper>& helper) {
  return {BindingsApp{helper}.Bind(), BindingsConfig{helper}.Bind(), BindingsSystem{helper}.Bind(),
          BindingsTunnel{helper}.Bind(), BindingsVorn{helper}.Bind()};
}

}  // namespace vorn::app
