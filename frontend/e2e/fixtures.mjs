// Answers of a signed-in user with a subscription, two tunnels and no update.
export const ok = (data) => ({ value: data === undefined ? { success: true } : { success: true, data } })
export const fail = (code, error) => ({ value: { success: false, error: { code, error } } })

export const member = {
  id: 4217,
  email: 'anna@example.com',
  subscription: { active: true },
  member: { avatar_url: '' },
  team: { id: 88, name: 'Северный ветер' },
  auth_method: 'session',
  api_available: true,
}

export const signedOut = {
  id: 0,
  email: '',
  subscription: {},
  auth_method: '',
  api_available: false,
}

export const tunnels = [
  {
    id: 1,
    name: 'Блог',
    protocol: 'http',
    protocol_handler: '',
    local_addr: 'HTTPS://127.0.0.1:8080',
    remote_addr: '',
    port_or_alias: '',
    subdomain: '',
    domain: '',
    location: 'ru',
    status: 'stopped',
    last_error: '',
    usages_total: 3,
    icon: 'devicon-html5-plain',
    created_at: '2024-03-05T14:07:09Z',
    updated_at: '2024-03-06T08:30:00Z',
    last_used_at: '2024-03-06T08:30:00Z',
  },
  {
    id: 2,
    name: 'postgres',
    protocol: 'tcp',
    protocol_handler: '',
    local_addr: '127.0.0.1:5432',
    remote_addr: 'tcp://ru-1.vorn.example:41234',
    port_or_alias: '',
    subdomain: '',
    domain: '',
    location: 'nl',
    status: 'running',
    last_error: '',
    usages_total: 12,
    icon: 'devicon-postgresql-plain',
    created_at: '2024-01-15T10:00:00Z',
    updated_at: '2024-01-16T10:00:00Z',
    last_used_at: null,
  },
]

export function defaultAnswers() {
  return {
    'BindingsVorn.GetCurrentUser': ok(member),
    'BindingsVorn.Login': ok({ url: 'https://my.vorn.example/client_login?code=abc' }),
    'BindingsVorn.CancelLogin': ok(),
    'BindingsVorn.Diagnose': ok({ http: null, tcp: null, dns: null }),
    'BindingsApp.IsUpdateAvailable': ok({ update_available: false }),
    'BindingsApp.OpenURL': { value: null },
    'BindingsApp.OpenTunnelURL': ok(),
    'BindingsVorn.GetAvatar': ok({ url: '' }),
    'BindingsApp.Logout': ok(),
    'BindingsApp.IsAutostartEnabled': ok({ enabled: false }),
    'BindingsApp.EnableAutostart': ok(),
    'BindingsApp.DisableAutostart': ok(),
    'BindingsApp.IsCloseToTrayEnabled': ok({ enabled: true, available: true }),
    'BindingsApp.EnableCloseToTray': ok(),
    'BindingsApp.DisableCloseToTray': ok(),
    'BindingsConfig.GetConfig': ok({ token: '' }),
    'BindingsConfig.UpdateConfig': ok({ token: '' }),
    'BindingsSystem.GetSystemInfo': ok({ helper_config_path: '/home/anna/.config/vorn-desktop' }),
    'BindingsSystem.GetSystemSettings': ok({ languages: ['en', 'ru'], locations: ['ru', 'nl'], version: 'v0.5.0' }),
    'BindingsTunnel.ListTunnels': ok(tunnels),
    'BindingsTunnel.StartTunnel': ok(),
    'BindingsTunnel.StopTunnel': ok(),
    'BindingsTunnel.DeleteTunnel': ok(),
    'BindingsTunnel.UpdateTunnel': ok(tunnels[0]),
    'BindingsTunnel.AddTunnel': ok(tunnels[0]),
    'BindingsTunnel.GetTunnelActivity': ok(idleActivity(2)),
    'BindingsTunnel.CheckLocalAddress': ok({ address: '127.0.0.1:7070', reachable: true, http_status: 200, error: '' }),
  }
}

// A running tunnel's figures before any visitor came.
export function idleActivity(id) {
  return {
    tunnel_id: id,
    open: 0,
    total: 0,
    bytes_in: 0,
    bytes_out: 0,
    rate_in: 0,
    rate_out: 0,
    local_error: '',
    local_error_at: 0,
  }
}
