package main

import (
	"bytes"
	"encoding/json"
	"errors"
	"fmt"
	"io"
	"log"
	"mime"
	"net"
	"net/http"
	"net/url"
	"regexp"
	"strings"
	"time"
)

const maxBody = 1 << 20

func writeJSON(w http.ResponseWriter, status int, v interface{}) {
	body, err := json.Marshal(v)
	if err != nil {
		http.Error(w, "encode answer: "+err.Error(), http.StatusInternalServerError)
		return
	}
	w.Header().Set("Content-Type", "application/json")
	w.WriteHeader(status)
	w.Write(body)
	w.Write([]byte("\n"))
}

func writeServerError(w http.ResponseWriter, status int, code, description string) {
	writeJSON(w, status, ServerError{ErrorCode: code, ErrorDescription: description})
}

func writeValidationError(w http.ResponseWriter, param, rule, description string) {
	writeJSON(w, http.StatusBadRequest, ValidationError{
		ServerError: ServerError{ErrorCode: "BadRequest", ErrorDescription: description},
		Param:       param, Rule: rule,
	})
}

// statusWriter remembers the status for the request log.
type statusWriter struct {
	http.ResponseWriter
	status int
}

func (w *statusWriter) WriteHeader(status int) {
	if w.status == 0 {
		w.status = status
	}
	w.ResponseWriter.WriteHeader(status)
}

func (w *statusWriter) Write(b []byte) (int, error) {
	if w.status == 0 {
		w.status = http.StatusOK
	}
	return w.ResponseWriter.Write(b)
}

// apiCall is one API request as the handlers see it.
type apiCall struct {
	r       *http.Request
	body    []byte
	auth    AuthSeen
	user    *User
	outcome map[string]interface{}
}

type apiHandler func(w http.ResponseWriter, c *apiCall)

type route struct {
	method  string
	handler apiHandler
}

// resolveAuth reads the bearer token or the API key header. A header that is
// present but wrong counts as a failed sign-in, not as no sign-in.
func (s *Service) resolveAuth(r *http.Request) (AuthSeen, *User) {
	if h := r.Header.Get("Authorization"); h != "" {
		seen := AuthSeen{Kind: "bearer"}
		if len(h) > 7 && strings.EqualFold(h[:7], "Bearer ") {
			if u, sess := s.accounts.UserByAccessToken(strings.TrimSpace(h[7:])); u != nil {
				seen.Valid, seen.UserID, seen.LoginSessionID = true, u.ID, sess.ID
				return seen, u
			}
		}
		return seen, nil
	}
	if key := r.Header.Get("X-Vorn-User-Token"); key != "" {
		seen := AuthSeen{Kind: "api_key"}
		if u := s.accounts.UserByAPIKey(key); u != nil {
			seen.Valid, seen.UserID = true, u.ID
			return seen, u
		}
		return seen, nil
	}
	return AuthSeen{Kind: "none"}, nil
}

func (s *Service) apiRoutes() map[string]route {
	return map[string]route{
		"v1/internal/cli":              {http.MethodGet, s.handleCurrentUser},
		"v1/internal/cli/settings":     {http.MethodGet, s.handleClientSettings},
		"v1/system/settings":           {http.MethodGet, s.handleSystemSettings},
		"v1/system/ips":                {http.MethodGet, s.handleSystemIPs},
		"v1/connect":                   {http.MethodPost, s.handleConnect},
		"v1/internal/cli/login/token":  {http.MethodPost, s.handleLoginToken},
		"v1/internal/cli/login/revoke": {http.MethodPost, s.handleLoginRevoke},
	}
}

// serveAPI wraps every API path: it reads the body, applies a failure queued
// by the control API, runs the handler and records the call.
func (s *Service) serveAPI(routes map[string]route) http.HandlerFunc {
	return func(rw http.ResponseWriter, r *http.Request) {
		w := &statusWriter{ResponseWriter: rw}
		path := normalisePath(r.URL.Path)
		body, err := io.ReadAll(http.MaxBytesReader(w, r.Body, maxBody))
		auth, user := s.resolveAuth(r)
		c := &apiCall{r: r, body: body, auth: auth, user: user}
		defer func() {
			rec := RecordedRequest{
				At: time.Now(), Method: r.Method, Path: path, Query: r.URL.RawQuery,
				UserAgent: r.UserAgent(), ContentType: r.Header.Get("Content-Type"), Auth: auth,
				Status: w.status, Outcome: c.outcome,
			}
			if isForm(r) {
				if form, err := url.ParseQuery(string(body)); err == nil {
					rec.Form = redactForm(form)
				}
			} else if len(body) > 0 {
				rec.Body = redactJSON(body)
			}
			s.record(rec)
			log.Printf("%s /%s %d", r.Method, path, w.status)
		}()
		if err != nil {
			writeServerError(w, http.StatusRequestEntityTooLarge, "BadRequest", "request body is too large")
			return
		}
		rt, ok := routes[path]
		if !ok {
			writeServerError(w, http.StatusNotFound, "NotFound", "Not found")
			return
		}
		if r.Method != rt.method {
			w.Header().Set("Allow", rt.method)
			writeServerError(w, http.StatusMethodNotAllowed, "MethodNotAllowed", "Method not allowed")
			return
		}
		if f := s.takeFailure(path); f != nil {
			if f.DelayMS > 0 {
				select {
				case <-time.After(time.Duration(f.DelayMS) * time.Millisecond):
				case <-r.Context().Done():
					return
				}
			}
			f.write(w)
			return
		}
		rt.handler(w, c)
	}
}

func isForm(r *http.Request) bool {
	mt, _, _ := mime.ParseMediaType(r.Header.Get("Content-Type"))
	return mt == "application/x-www-form-urlencoded"
}

func isJSON(r *http.Request) bool {
	mt, _, _ := mime.ParseMediaType(r.Header.Get("Content-Type"))
	return mt == "application/json"
}

func requireUser(w http.ResponseWriter, c *apiCall) bool {
	if c.user != nil {
		return true
	}
	description := "Authentication required"
	if c.auth.Kind != "none" {
		description = "Invalid or expired token"
	}
	writeServerError(w, http.StatusUnauthorized, "Unauthorized", description)
	return false
}

func (s *Service) handleCurrentUser(w http.ResponseWriter, c *apiCall) {
	if requireUser(w, c) {
		writeJSON(w, http.StatusOK, c.user.UserCli)
	}
}

func (s *Service) handleClientSettings(w http.ResponseWriter, c *apiCall) {
	s.mu.Lock()
	settings := s.clientSettings
	s.mu.Unlock()
	writeJSON(w, http.StatusOK, settings)
}

func (s *Service) handleSystemSettings(w http.ResponseWriter, c *apiCall) {
	s.mu.Lock()
	settings := s.systemSettings
	s.mu.Unlock()
	if settings.PortalURL == "" {
		settings.PortalURL = s.baseURL
	}
	writeJSON(w, http.StatusOK, settings)
}

func (s *Service) handleSystemIPs(w http.ResponseWriter, c *apiCall) {
	s.mu.Lock()
	ips := SystemIPs{IngressCells: append([]SystemIPsIngressCell{}, s.ingressCells...), Nodes: []SystemIPsNode{}}
	override := s.ipNodes
	s.mu.Unlock()
	if override != nil {
		ips.Nodes = append(ips.Nodes, (*override)...)
	} else {
		for _, n := range s.nodes {
			ips.Nodes = append(ips.Nodes, SystemIPsNode{Region: n.Location, Address: n.Addr(), IP: "127.0.0.1"})
		}
	}
	writeJSON(w, http.StatusOK, ips)
}

var (
	dnsLabel = regexp.MustCompile(`^[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?$`)
)

func validDomain(d string) bool {
	d = strings.TrimSuffix(d, ".")
	labels := strings.Split(d, ".")
	if len(d) > 253 || len(labels) < 2 {
		return false
	}
	for _, l := range labels {
		if !dnsLabel.MatchString(l) {
			return false
		}
	}
	return true
}

// validateConnect checks what the service checks before issuing a node
// password; it answers and returns false on the first fault.
func validateConnect(w http.ResponseWriter, o *ConnectOptions) bool {
	if o.ClientVersion != 2 {
		writeServerError(w, http.StatusUpgradeRequired, "UpgradeRequired",
			fmt.Sprintf("Client version %d is not supported, update the client", o.ClientVersion))
		return false
	}
	if o.Protocol != "http" && o.Protocol != "tcp" {
		writeValidationError(w, "protocol", "oneof", "protocol must be one of [http tcp]")
		return false
	}
	if o.Subdomain != "" && !dnsLabel.MatchString(o.Subdomain) {
		writeValidationError(w, "subdomain", "rfc1035_label", "subdomain must be a valid DNS label")
		return false
	}
	if o.Domain != "" && !validDomain(o.Domain) {
		writeValidationError(w, "domain", "fqdn_with_punycode", "domain must be a fully qualified domain name")
		return false
	}
	for _, list := range []struct {
		name  string
		items []string
	}{{"cidr_allow_list", o.CidrAllowList}, {"cidr_deny_list", o.CidrDenyList}} {
		for _, item := range list.items {
			if _, _, err := net.ParseCIDR(item); err != nil && net.ParseIP(item) == nil {
				writeValidationError(w, list.name, "cidr", fmt.Sprintf("%s: %q is not an address range", list.name, item))
				return false
			}
		}
	}
	if o.ProxyProtocol < 0 || o.ProxyProtocol > 2 {
		writeValidationError(w, "proxy_protocol", "oneof", "proxy_protocol must be 0, 1 or 2")
		return false
	}
	return true
}

func (s *Service) handleConnect(w http.ResponseWriter, c *apiCall) {
	s.count("connect_requests")
	if !isJSON(c.r) {
		writeServerError(w, http.StatusBadRequest, "BadRequest", "Content-Type must be application/json")
		return
	}
	var opts ConnectOptions
	dec := json.NewDecoder(bytes.NewReader(c.body))
	dec.DisallowUnknownFields()
	if err := dec.Decode(&opts); err != nil {
		writeServerError(w, http.StatusBadRequest, "BadRequest", "Invalid request body: "+err.Error())
		return
	}
	// The body's token is the API key of a client signed in by key; it
	// authenticates the request when no header does, and must agree otherwise.
	user := c.user
	if opts.Token != "" {
		byKey := s.accounts.UserByAPIKey(opts.Token)
		if byKey == nil || (c.auth.Kind != "none" && user != byKey) {
			writeServerError(w, http.StatusUnauthorized, "Unauthorized", "Invalid token")
			return
		}
		if c.auth.Kind == "none" {
			user = byKey
		}
	}
	if user == nil {
		c.user = nil
		requireUser(w, c)
		return
	}
	if !validateConnect(w, &opts) {
		return
	}
	node := s.nodeFor(opts.Location)
	if node == nil {
		writeValidationError(w, "location", "oneof", fmt.Sprintf("Unknown location: %s", opts.Location))
		return
	}
	res, err := s.tunnels.Connect(user, opts, node)
	if err != nil {
		var conflict conflictError
		if errors.As(err, &conflict) {
			s.count("connect_conflicts")
			writeServerError(w, http.StatusConflict, "Conflict", tunnelAlreadyActive)
			return
		}
		writeServerError(w, http.StatusInternalServerError, "InternalServerError", err.Error())
		return
	}
	ts := res.session
	answer := Connect{
		UserID: user.ID, TeamID: user.teamID(), TunnelID: ts.TunnelID, TunnelSessionID: ts.SessionID,
		Location: node.Location, Version: serviceVersion, Token: res.token, TokenExpiresAt: res.expiry.UTC(),
		Address: node.Addr(), PlanName: user.PlanName, AccountName: displayName(user),
		PublicURL: ts.publicURL(opts.Protocol), HostKeys: append([]NodeHostKey{}, node.HostKeys...),
	}
	if opts.Protocol == "tcp" {
		answer.DomainName, answer.EndpointPort = "127.0.0.1", uint32(ts.PublicPort)
	} else {
		answer.DomainName = fmt.Sprintf("127.0.0.1:%d", ts.PublicPort)
	}
	s.mu.Lock()
	answer.Banner = s.banner
	s.mu.Unlock()
	if t := s.takeTweak(); t != nil {
		s.tunnels.Restrict(res.token, refusals{forward: t.RefuseForward, serverInfo: t.RefuseServerInfo, stallForward: t.StallForward})
		if t.Banner != nil {
			answer.Banner = *t.Banner
		}
		switch t.HostKeys {
		case "none":
			answer.HostKeys = []NodeHostKey{}
		case "foreign":
			key, err := s.foreignHostKey()
			if err != nil {
				writeServerError(w, http.StatusInternalServerError, "InternalServerError", err.Error())
				return
			}
			answer.HostKeys = []NodeHostKey{{ID: 9999, NodeID: node.ID, Algorithm: "ssh-ed25519", Key: key, CreatedAt: time.Now().UTC()}}
		}
	}
	c.outcome = map[string]interface{}{
		"tunnel_id": ts.TunnelID, "tunnel_session_id": ts.SessionID, "resumed": res.resumed, "node": node.ID,
	}
	s.count("connect_answers")
	writeJSON(w, http.StatusOK, answer)
}

func writeGrantError(w http.ResponseWriter, e *ClientLoginError) {
	w.Header().Set("Cache-Control", "no-store")
	writeJSON(w, http.StatusBadRequest, e)
}

func (s *Service) handleLoginToken(w http.ResponseWriter, c *apiCall) {
	if !isForm(c.r) {
		writeGrantError(w, grantError("invalid_request", "Content-Type must be application/x-www-form-urlencoded"))
		return
	}
	form, err := url.ParseQuery(string(c.body))
	if err != nil {
		writeGrantError(w, grantError("invalid_request", "malformed form body"))
		return
	}
	var resp *ClientLoginTokenResponse
	var grantErr *ClientLoginError
	switch form.Get("grant_type") {
	case "authorization_code":
		resp, grantErr = s.accounts.ExchangeCode(form.Get("code"), form.Get("code_verifier"),
			form.Get("redirect_uri"), form.Get("client_version"))
	case "refresh_token":
		resp, grantErr = s.accounts.Refresh(form.Get("refresh_token"), form.Get("client_version"))
	case "":
		grantErr = grantError("invalid_request", "grant_type is required")
	default:
		grantErr = grantError("unsupported_grant_type", "grant_type "+form.Get("grant_type")+" is not supported")
	}
	if grantErr != nil {
		c.outcome = map[string]interface{}{"error": grantErr.Code}
		writeGrantError(w, grantErr)
		return
	}
	c.outcome = map[string]interface{}{"login_session_id": resp.Session.ID}
	w.Header().Set("Cache-Control", "no-store")
	writeJSON(w, http.StatusOK, resp)
}

func (s *Service) handleLoginRevoke(w http.ResponseWriter, c *apiCall) {
	if !isForm(c.r) {
		writeGrantError(w, grantError("invalid_request", "Content-Type must be application/x-www-form-urlencoded"))
		return
	}
	form, err := url.ParseQuery(string(c.body))
	if err != nil || form.Get("token") == "" {
		writeGrantError(w, grantError("invalid_request", "token is required"))
		return
	}
	rev := s.accounts.RevokeByClient(form.Get("token"))
	c.outcome = map[string]interface{}{"login_session_id": rev.SessionID, "known": rev.Known}
	w.WriteHeader(http.StatusOK)
}
