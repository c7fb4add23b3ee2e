/*
 * Maps an event and its payload to the text of a desktop notification, or to nothing when the
 * event needs none or the payload is not an object.
 */
#include "app/notices.h"

#include "app/events.h"

namespace vorn::app {

std::optional<shell::Notice> NoticeFor(
    std::string_view event, const nlohmann::json& payload,
    const std::function<std::string(std::int64_t tunnelID)>& tunnelName) {
  if (!payload.is_object()) return std::nullopt;
  if (event == events::kTunnelStatus) {
    if (payload.value("status", "") != "failed") return std::nullopt;
    // A tunnel "web" with the error "timeout" gives «web» in the title and "Ошибка: timeout"
    // below; without a name or an error, that part is dropped.
    std::string name = tunnelName(payload.value("tunnel_id", std::int64_t{0}));
    std::string error = payload.value("last_error", "");
    return shell::Notice{name.empty() ? "Туннель остановлен" : "Туннель «" + name + "» остановлен",
                         error.empty() ? "" : "Ошибка: " + error};
  }
  if (event == events::kSessionExpiring)
    return shell::Notice{"⚠️ Сессия истекает", payload.value("message", "")};
  if (event == events::kAuthExpired)
    return shell::Notice{"Сеанс завершён",
                         "Сессия истекла или была завершена в личном кабинете, войдите снова"};
  return std::nullopt;
}

}  // namespace vorn::app
