package main

import (
	"encoding/json"
	"fmt"
	"net/http"
	"net/url"
	"strings"
	"sync"
	"time"
)

const serviceVersion = "standin-1"

// PortalSettings decide how the portal's sign-in page answers.
type PortalSettings struct {
	Decision string `json:"decision"` // "ask" (show a page), "approve" or "deny"
	UserID   int64  `json:"user_id"`  // who signs in; 0: the first user
	Error    string `json:"error"`    // the error code of a denial; default "access_denied"
}

// injectedFailure is an answer that replaces the next call(s) of one API path.
type injectedFailure struct {
	Path             string              `json:"path"`
	Status           int                 `json:"status"`
	Code             string              `json:"code"`
	Error            string              `json:"error"`
	Errors           []ServerErrorDetail `json:"errors"`
	DocumentationURL string              `json:"documentation_url"`
	RequestID        string              `json:"request_id"`
	Body             *string             `json:"body"` // sent as is instead of a ServerError
	ContentType      string              `json:"content_type"`
	RetryAfter       string              `json:"retry_after"`
	Times            int                 `json:"times"`    // default 1; -1: until cleared
	DelayMS          int                 `json:"delay_ms"` // wait this long before answering
}

var statusByCode = map[string]int{
	"BadRequest": 400, "Unauthorized": 401, "PaymentRequired": 402, "Forbidden": 403,
	"NotFound": 404, "MethodNotAllowed": 405, "Conflict": 409, "UpgradeRequired": 426,
	"TooManyRequests": 429, "InternalServerError": 500, "BadGateway": 502,
	"ServiceUnavailable": 503, "GatewayTimeout": 504,
}

// connectTweak changes the next connect answer(s).
type connectTweak struct {
	HostKeys         string  `json:"host_keys"` // "" (the node's), "none" or "foreign"
	Banner           *string `json:"banner"`
	RefuseForward    bool    `json:"refuse_forward"`     // the node refuses "tcpip-forward"
	RefuseServerInfo bool    `json:"refuse_server_info"` // the node answers "server-info" with failure
	StallForward     bool    `json:"stall_forward"`      // the node never answers "tcpip-forward"
	Times            int     `json:"times"`
}

// AuthSeen tells which credential a request carried, without the credential.
type AuthSeen struct {
	Kind           string `json:"kind"` // "none", "bearer" or "api_key"
	Valid          bool   `json:"valid"`
	UserID         int64  `json:"user_id,omitempty"`
	LoginSessionID int64  `json:"login_session_id,omitempty"`
}

// RecordedRequest is what the service received on one API call. Secret values
// (tokens, codes, verifiers) are replaced by "[redacted]" when they were set.
type RecordedRequest struct {
	Seq         int                    `json:"seq"`
	At          time.Time              `json:"at"`
	Method      string                 `json:"method"`
	Path        string                 `json:"path"`
	Query       string                 `json:"query"`
	UserAgent   string                 `json:"user_agent"`
	ContentType string                 `json:"content_type"`
	Auth        AuthSeen               `json:"auth"`
	Body        json.RawMessage        `json:"body,omitempty"`
	Form        url.Values             `json:"form,omitempty"`
	Status      int                    `json:"status"`
	Outcome     map[string]interface{} `json:"outcome,omitempty"`
}

const maxRecorded = 2000

var secretKeys = map[string]bool{"token": true, "code": true, "code_verifier": true, "refresh_token": true, "access_token": true}

func redactForm(v url.Values) url.Values {
	out := url.Values{}
	for k, vals := range v {
		for _, val := range vals {
			if secretKeys[k] && val != "" {
				val = "[redacted]"
			}
			out[k] = append(out[k], val)
		}
	}
	return out
}

// redactJSON hides secret values of a JSON object; other bodies are kept as
// they are when they are valid JSON and dropped otherwise.
func redactJSON(body []byte) json.RawMessage {
	var obj map[string]json.RawMessage
	if err := json.Unmarshal(body, &obj); err != nil {
		if json.Valid(body) {
			return json.RawMessage(body)
		}
		return nil
	}
	for k, v := range obj {
		if secretKeys[k] && string(v) != `""` && string(v) != "null" {
			obj[k] = json.RawMessage(`"[redacted]"`)
		}
	}
	out, _ := json.Marshal(obj)
	return out
}

// Service is the whole stand-in: accounts, tunnels, nodes and what tests steer.
type Service struct {
	accounts *Accounts
	tunnels  *Tunnels
	nodes    []*Node
	baseURL  string

	mu               sync.Mutex
	clientSettings   ClientSettings
	systemSettings   SystemSettings
	ingressCells     []SystemIPsIngressCell
	seedIngressCells []SystemIPsIngressCell
	ipNodes          *[]SystemIPsNode // set through the control API; nil: the real nodes
	dns              *dnsServer
	banner           string
	portal           PortalSettings
	failures         map[string][]*injectedFailure
	tweaks           []*connectTweak
	requests         []RecordedRequest
	seq              int
	counters         map[string]int
	foreignKey       string
}

type Options struct {
	Seed         *Seed
	APIKeys      []string
	Nodes        int
	HostKeyTypes []string
	Lifetimes    *Lifetimes
	Portal       string
	DNS          string // loopback UDP address of the DNS responder; empty: none
}

func NewService(o Options) (*Service, error) {
	seed := o.Seed
	if seed == nil {
		seed = &Seed{}
	}
	lifetimes := defaultLifetimes()
	if seed.Lifetimes != nil {
		lifetimes = *seed.Lifetimes
	}
	if o.Lifetimes != nil {
		lifetimes = *o.Lifetimes
	}
	accounts, err := NewAccounts(buildUsers(seed, o.APIKeys), lifetimes)
	if err != nil {
		return nil, err
	}
	s := &Service{
		accounts: accounts, failures: map[string][]*injectedFailure{}, counters: map[string]int{},
		banner: seed.Banner, ingressCells: seed.IngressCells, seedIngressCells: seed.IngressCells, portal: PortalSettings{Decision: "ask"},
	}
	if seed.Portal != nil {
		s.portal = *seed.Portal
	}
	if o.Portal != "" {
		s.portal.Decision = o.Portal
	}
	if err := checkDecision(s.portal.Decision); err != nil {
		return nil, err
	}
	s.tunnels = NewTunnels(s.accounts.Lifetimes)

	nodes := seed.Nodes
	if len(nodes) == 0 {
		count := o.Nodes
		if count <= 0 {
			count = 1
		}
		for i := 0; i < count; i++ {
			nodes = append(nodes, SeedNode{})
		}
	}
	var locations []string
	for i, sn := range nodes {
		location := sn.Location
		if location == "" {
			location = "local"
			if i > 0 {
				location = fmt.Sprintf("local-%d", i+1)
			}
		}
		keyTypes := sn.HostKeys
		if len(keyTypes) == 0 {
			keyTypes = o.HostKeyTypes
		}
		if len(keyTypes) == 0 {
			keyTypes = []string{"ed25519"}
		}
		n, err := NewNode(int64(i+1), location, keyTypes, s.tunnels)
		if err != nil {
			return nil, err
		}
		s.nodes = append(s.nodes, n)
		locations = append(locations, location)
	}

	s.clientSettings = ClientSettings{
		Locations: locations, ServerVersion: serviceVersion, Version: "", DesktopVersion: "",
	}
	if seed.ClientSettings != nil {
		s.clientSettings = *seed.ClientSettings
	}
	s.systemSettings = SystemSettings{
		Languages: []string{"ru", "en"}, DefaultLanguage: "ru", Locations: locations,
		ServerVersion: serviceVersion, NodeVersion: serviceVersion, ConnectVersion: serviceVersion,
		AuthProviders: map[string]bool{}, TeamRoles: []string{"owner", "admin", "member"},
		InviteTeamRoles: []string{"admin", "member"}, DomainTypes: []string{}, Notifications: map[string]bool{},
	}
	if seed.SystemSettings != nil {
		s.systemSettings = *seed.SystemSettings
	}
	if o.DNS != "" {
		if s.dns, err = startDNS(o.DNS); err != nil {
			return nil, err
		}
	}
	return s, nil
}

func checkDecision(d string) error {
	switch d {
	case "ask", "approve", "deny":
		return nil
	}
	return fmt.Errorf("portal decision must be ask, approve or deny, not %q", d)
}

// Start brings the nodes up; baseURL is where the HTTP side is reachable.
func (s *Service) Start(baseURL string) error {
	s.baseURL = baseURL
	for _, n := range s.nodes {
		if err := n.Up(); err != nil {
			return err
		}
	}
	return nil
}

func (s *Service) Close() {
	if s.dns != nil {
		s.dns.Close()
	}
	for _, n := range s.nodes {
		n.Down()
	}
	s.tunnels.Close()
}

func (s *Service) count(name string) {
	s.mu.Lock()
	defer s.mu.Unlock()
	s.counters[name]++
}

func (s *Service) record(r RecordedRequest) {
	s.mu.Lock()
	defer s.mu.Unlock()
	s.seq++
	r.Seq = s.seq
	s.requests = append(s.requests, r)
	if len(s.requests) > maxRecorded {
		s.requests = s.requests[len(s.requests)-maxRecorded:]
	}
}

func (s *Service) recorded(path string) []RecordedRequest {
	s.mu.Lock()
	defer s.mu.Unlock()
	out := []RecordedRequest{}
	for _, r := range s.requests {
		if path == "" || r.Path == path {
			out = append(out, r)
		}
	}
	return out
}

func normalisePath(p string) string {
	return strings.Trim(p, "/")
}

func (s *Service) addFailure(f *injectedFailure) error {
	f.Path = normalisePath(f.Path)
	if f.Path == "" {
		return fmt.Errorf("path is required, for example \"v1/connect\"")
	}
	if f.Status == 0 {
		f.Status = statusByCode[f.Code]
	}
	if f.Status < 400 || f.Status > 599 {
		return fmt.Errorf("status must be 400..599 (or give a known code)")
	}
	if f.Times == 0 {
		f.Times = 1
	}
	if f.DelayMS < 0 || f.DelayMS > 600000 {
		return fmt.Errorf("delay_ms must be 0..600000")
	}
	s.mu.Lock()
	defer s.mu.Unlock()
	s.failures[f.Path] = append(s.failures[f.Path], f)
	return nil
}

func (s *Service) clearFailures() {
	s.mu.Lock()
	defer s.mu.Unlock()
	s.failures = map[string][]*injectedFailure{}
}

// takeFailure returns the failure due for this call of path, if any.
func (s *Service) takeFailure(path string) *injectedFailure {
	s.mu.Lock()
	defer s.mu.Unlock()
	queue := s.failures[path]
	if len(queue) == 0 {
		return nil
	}
	f := queue[0]
	if f.Times > 0 {
		f.Times--
		if f.Times == 0 {
			s.failures[path] = queue[1:]
		}
	}
	return f
}

func (f *injectedFailure) write(w http.ResponseWriter) {
	if f.RetryAfter != "" {
		w.Header().Set("Retry-After", f.RetryAfter)
	}
	if f.Body != nil {
		ct := f.ContentType
		if ct == "" {
			ct = "text/plain; charset=utf-8"
		}
		w.Header().Set("Content-Type", ct)
		w.WriteHeader(f.Status)
		w.Write([]byte(*f.Body))
		return
	}
	writeJSON(w, f.Status, ServerError{
		ErrorCode: f.Code, ErrorDescription: f.Error, Errors: f.Errors,
		DocumentationURL: f.DocumentationURL, RequestID: f.RequestID,
	})
}

func (s *Service) addTweak(t *connectTweak) error {
	switch t.HostKeys {
	case "", "none", "foreign":
	default:
		return fmt.Errorf("host_keys must be \"\", \"none\" or \"foreign\"")
	}
	if t.Times == 0 {
		t.Times = 1
	}
	s.mu.Lock()
	defer s.mu.Unlock()
	s.tweaks = append(s.tweaks, t)
	return nil
}

func (s *Service) takeTweak() *connectTweak {
	s.mu.Lock()
	defer s.mu.Unlock()
	if len(s.tweaks) == 0 {
		return nil
	}
	t := s.tweaks[0]
	if t.Times > 0 {
		t.Times--
		if t.Times == 0 {
			s.tweaks = s.tweaks[1:]
		}
	}
	return t
}

// foreignHostKey is a valid key that no node holds, for host key check tests.
func (s *Service) foreignHostKey() (string, error) {
	s.mu.Lock()
	defer s.mu.Unlock()
	if s.foreignKey == "" {
		signer, err := newHostKey("ed25519")
		if err != nil {
			return "", err
		}
		s.foreignKey = authorizedKey(signer.PublicKey())
	}
	return s.foreignKey, nil
}

func (s *Service) nodeFor(location string) *Node {
	if location == "" {
		return s.nodes[0]
	}
	for _, n := range s.nodes {
		if n.Location == location {
			return n
		}
	}
	return nil
}

func (s *Service) node(ref string) *Node {
	for _, n := range s.nodes {
		if fmt.Sprint(n.ID) == ref {
			return n
		}
	}
	return nil
}

func (s *Service) portalSettings() PortalSettings {
	s.mu.Lock()
	defer s.mu.Unlock()
	return s.portal
}

func (s *Service) counterSnapshot() map[string]int {
	s.mu.Lock()
	out := map[string]int{}
	for k, v := range s.counters {
		out[k] = v
	}
	s.mu.Unlock()
	grants, failed := s.accounts.GrantCounters()
	for k, v := range grants {
		out["grant_"+k] = v
	}
	for k, v := range failed {
		out["grant_"+k+"_failed"] = v
	}
	out["revocations"] = len(s.accounts.Revocations())
	for _, n := range s.nodes {
		out["keepalives"] += int(n.keepalives.Load())
		out["ssh_connections"] += int(n.connections.Load())
		out["ssh_auth_failures"] += int(n.authFailures.Load())
	}
	return out
}
