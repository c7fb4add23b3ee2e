#include "app/bindings.h"

namespace vorn::app {

shell::BoundObject BindingsApp::Bind() const {
  return {"BindingsApp", {}};
}
shell::BoundObject BindingsConfig::Bind() const {
  return {"BindingsConfig", {}};
}
shell::BoundObject BindingsSystem::Bind() const {
  return {"BindingsSystem", {}};
}
shell::BoundObject BindingsTunnel::Bind() const {
  return {"BindingsTunnel", {}};
}
shell::BoundObject BindingsVorn::Bind() const {
  return {"BindingsVorn", {}};
}

std::vector<shell::BoundObject> BindAll(const std::shared_ptr<Helper>& helper) {
  return {BindingsApp{helper}.Bind(), BindingsConfig{helper}.Bind(), BindingsSystem{helper}.Bind(),
          BindingsTunnel{helper}.Bind(), BindingsVorn{helper}.Bind()};
}

}  // namespace vorn::app
