package main

import "time"

// Records exchanged with the desktop client. Field names and JSON keys are the
// wire contract; keep them in step with the client's API records.

// ServerError is the error body of every failed API call.
type ServerError struct {
	ErrorCode        string              `json:"code"`
	ErrorDescription string              `json:"error"`
	Errors           []ServerErrorDetail `json:"errors,omitempty"`
	DocumentationURL string              `json:"documentation_url,omitempty"`
	RequestID        string              `json:"request_id,omitempty"`
}

type ServerErrorDetail struct {
	Name        string `json:"name"`
	Environment string `json:"environment,omitempty"`
	Message     string `json:"error"`
}

// ValidationError is a ServerError that names the offending field.
type ValidationError struct {
	ServerError
	Param string `json:"param"`
	Rule  string `json:"rule"`
}

// ClientLoginError is the OAuth 2.0 error answer of the sign-in endpoints.
type ClientLoginError struct {
	Code             string `json:"error"`
	ErrorDescription string `json:"error_description,omitempty"`
}

type SubscriptionShort struct {
	ID            int64     `json:"id"`
	Active        bool      `json:"active"`
	Expired       bool      `json:"expired"`
	InGracePeriod bool      `json:"in_grace_period"`
	ExpiredAt     time.Time `json:"expired_at"`
}

type TeamShort struct {
	ID   int64  `json:"id"`
	Name string `json:"name"`
	Slug string `json:"slug"`
	Type string `json:"type"`
}

type MemberShort struct {
	ID        int64  `json:"id"`
	Role      string `json:"role"`
	Active    bool   `json:"active"`
	Name      string `json:"name"`
	Email     string `json:"email"`
	AvatarURL string `json:"avatar_url"`
}

type MemberSelf struct {
	*MemberShort
	IsSSHUserKeysAllowed     bool `json:"is_ssh_user_keys_allowed"`
	IsSSHTeamKeysAllowed     bool `json:"is_ssh_team_keys_allowed"`
	IsDesktopAppBannerViewed bool `json:"is_desktop_app_banner_viewed"`
	IsGiftCardBannerViewed   bool `json:"is_gift_card_banner_viewed"`
	IsGTABannerViewed        bool `json:"is_gta_banner_viewed"`
}

// UserCli is the answer of the current-user endpoint.
type UserCli struct {
	ID           int64              `json:"id"`
	Name         string             `json:"name"`
	Email        string             `json:"email"`
	Subscription *SubscriptionShort `json:"subscription,omitempty"`
	Team         *TeamShort         `json:"team,omitempty"`
	Member       *MemberSelf        `json:"member,omitempty"`
}

type ClientSettings struct {
	Locations        []string `json:"locations"`
	ServerVersion    string   `json:"server_version"`
	Version          string   `json:"version"`
	DesktopVersion   string   `json:"desktop_version"`
	InspectorVersion string   `json:"inspector_version"`
	CaptureScriptURL string   `json:"capture_script_url"`
}

type SystemSettingsIntegrations struct {
	Telegram bool `json:"telegram"`
	Webhook  bool `json:"webhook"`
	Slack    bool `json:"slack"`
}

type SystemSettings struct {
	Languages            []string                   `json:"languages"`
	DefaultLanguage      string                     `json:"default_language"`
	Locations            []string                   `json:"locations"`
	Banner               string                     `json:"banner"`
	ServerVersion        string                     `json:"server_version"`
	NodeVersion          string                     `json:"node_version"`
	ConnectVersion       string                     `json:"connect_version"`
	Version              string                     `json:"version"`
	DesktopVersion       string                     `json:"desktop_version"`
	AuthProviders        map[string]bool            `json:"auth_providers"`
	AuthProvidersEnabled bool                       `json:"auth_providers_enabled"`
	TeamRoles            []string                   `json:"team_roles"`
	InviteTeamRoles      []string                   `json:"invite_team_roles"`
	DomainTypes          []string                   `json:"domain_types"`
	Notifications        map[string]bool            `json:"notifications"`
	PortalURL            string                     `json:"portal_url"`
	WebhookURL           string                     `json:"webhook_url"`
	WebhookSMTP          string                     `json:"webhook_smtp"`
	CaptureScriptURL     string                     `json:"capture_script_url"`
	MonitorURL           string                     `json:"monitor_url"`
	StatusPageDomain     string                     `json:"status_page_domain"`
	Integrations         SystemSettingsIntegrations `json:"integrations"`
	ZelvoThumbnails      uint32                     `json:"zelvo_thumbnails"`
	WebAuthnEnabled      bool                       `json:"webauthn_enabled"`
}

type SystemIPsIngressCell struct {
	Slug   string   `json:"slug"`
	Status string   `json:"status"`
	Zone   string   `json:"zone"`
	IPs    []string `json:"ips"`
}

type SystemIPsNode struct {
	Region  string `json:"region,omitempty"`
	Address string `json:"address"`
	IP      string `json:"ip,omitempty"`
}

type SystemIPs struct {
	IngressCells []SystemIPsIngressCell `json:"ingress_cells"`
	Nodes        []SystemIPsNode        `json:"nodes"`
}

// ConnectOptions is the body of a connect request.
type ConnectOptions struct {
	ClientVersion   uint8    `json:"client_version"`
	ClientName      string   `json:"client_name"`
	ForwardsTo      string   `json:"forwards_to"`
	Protocol        string   `json:"protocol"`
	ProtocolHandler string   `json:"protocol_handler"`
	Location        string   `json:"location"`
	Subdomain       string   `json:"subdomain"`
	Domain          string   `json:"domain"`
	Token           string   `json:"token"`
	OS              string   `json:"os"`
	Arch            string   `json:"arch"`
	PortOrAlias     string   `json:"port_or_alias"`
	DesktopIcon     string   `json:"desktop_icon"`
	CidrAllowList   []string `json:"cidr_allow_list"`
	CidrDenyList    []string `json:"cidr_deny_list"`
	TunnelID        int64    `json:"tunnel_id,omitempty"`
	TunnelSessionID *string  `json:"tunnel_session_id,omitempty"`
	ProxyProtocol   int      `json:"proxy_protocol"`
	AppName         string   `json:"app_name,omitempty"`
	Hostname        string   `json:"hostname,omitempty"`
	Name            string   `json:"name"`
}

type NodeHostKey struct {
	ID        int64     `json:"id"`
	NodeID    int64     `json:"node_id"`
	Algorithm string    `json:"algorithm"`
	Key       string    `json:"key"`
	CreatedAt time.Time `json:"created_at"`
}

// Connect is the answer of a connect request.
type Connect struct {
	UserID          int64         `json:"user_id"`
	TeamID          int64         `json:"team_id"`
	TunnelID        int64         `json:"tunnel_id"`
	TunnelSessionID string        `json:"tunnel_session_id,omitempty"`
	Location        string        `json:"location"`
	Version         string        `json:"version"`
	Token           string        `json:"token"`
	TokenExpiresAt  time.Time     `json:"token_expires_at"`
	Address         string        `json:"address"`
	Banner          string        `json:"banner"`
	PlanName        string        `json:"plan_name"`
	AccountName     string        `json:"account_name"`
	DomainName      string        `json:"domain_name"`
	PublicURL       string        `json:"public_url,omitempty"`
	SessionDuration time.Duration `json:"session_duration"`
	EndpointPort    uint32        `json:"endpoint_port"`
	HostKeys        []NodeHostKey `json:"host_keys"`
}

type ClientLoginSession struct {
	ID            int64  `json:"id,omitempty"`
	ClientType    string `json:"client_type"`
	ClientVersion string `json:"client_version"`
	Hostname      string `json:"hostname"`
	TeamID        int64  `json:"team_id"`
}

type ClientLoginTokenResponse struct {
	AccessToken           string              `json:"access_token"`
	TokenType             string              `json:"token_type"`
	ExpiresIn             int64               `json:"expires_in"`
	RefreshToken          string              `json:"refresh_token"`
	RefreshTokenExpiresIn int64               `json:"refresh_token_expires_in"`
	Session               *ClientLoginSession `json:"session"`
}

// Payloads of the SSH global requests between node and client.

type ServerInfoRequest struct {
	Protocol        string `json:"protocol"`
	ProtocolHandler string `json:"protocol_handler"`
}

type ServerInfoResponse struct {
	HostURL string `json:"host_url"`
}

type TunnelTerminatePayload struct {
	Reason string `json:"reason"`
}

type SessionExpiringPayload struct {
	ExpiresIn int64 `json:"expires_in"`
}
