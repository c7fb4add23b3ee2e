package main

import (
	"encoding/json"
	"net/http"
	"strings"
	"testing"
)

func TestCurrentUserNeedsAValidCredential(t *testing.T) {
	s := startStandin(t, Options{APIKeys: []string{"key-1", "key-2"}})
	cases := []struct {
		name        string
		header      map[string]string
		status      int
		wantUser    int64
		description string
	}{
		{"no credential", nil, http.StatusUnauthorized, 0, "Authentication required"},
		{"first API key", apiKey("key-1"), http.StatusOK, 1, ""},
		{"second API key is another user", apiKey("key-2"), http.StatusOK, 2, ""},
		{"unknown API key", apiKey("key-3"), http.StatusUnauthorized, 0, "Invalid or expired token"},
		{"API key sent as bearer", bearer("key-1"), http.StatusUnauthorized, 0, "Invalid or expired token"},
		{"not a bearer scheme", map[string]string{"Authorization": "Basic a2V5LTE="}, http.StatusUnauthorized, 0, "Invalid or expired token"},
	}
	for _, c := range cases {
		t.Run(c.name, func(t *testing.T) {
			a := s.getJSON("v1/internal/cli", c.header)
			if a.status != c.status {
				t.Fatalf("status %d, want %d (%s)", a.status, c.status, a.body)
			}
			if c.status != http.StatusOK {
				if e := serverErrorOf(t, a); e.ErrorCode != "Unauthorized" || e.ErrorDescription != c.description {
					t.Fatalf("error body %s", a.body)
				}
				return
			}
			var u UserCli
			a.decode(t, &u)
			if u.ID != c.wantUser || u.Team == nil || u.Team.Type != "personal" || u.Email == "" {
				t.Fatalf("user %+v", u)
			}
		})
	}
}

func TestPublicEndpointsDescribeTheStandin(t *testing.T) {
	s := startStandin(t, Options{Nodes: 2})
	var sys SystemSettings
	s.getJSON("v1/system/settings", nil).decode(t, &sys)
	if sys.PortalURL != s.base {
		t.Fatalf("portal_url %q, want %q", sys.PortalURL, s.base)
	}
	var ips SystemIPs
	s.getJSON("v1/system/ips", nil).decode(t, &ips)
	if len(ips.Nodes) != 2 || ips.Nodes[0].Address != s.svc.nodes[0].Addr() || ips.IngressCells == nil {
		t.Fatalf("ips %+v", ips)
	}
	var cs ClientSettings
	s.getJSON("v1/internal/cli/settings", nil).decode(t, &cs)
	if strings.Join(cs.Locations, ",") != "local,local-2" {
		t.Fatalf("locations %v", cs.Locations)
	}
	s.control(http.MethodPost, "settings", map[string]interface{}{"client": map[string]string{"desktop_version": "v9.0.0"}})
	s.getJSON("v1/internal/cli/settings", nil).decode(t, &cs)
	if cs.DesktopVersion != "v9.0.0" || len(cs.Locations) != 2 {
		t.Fatalf("patched settings %+v", cs)
	}
	if a := s.getJSON("v1/unknown", nil); a.status != http.StatusNotFound || serverErrorOf(t, a).ErrorCode != "NotFound" {
		t.Fatalf("unknown path: %d %s", a.status, a.body)
	}
	if a := s.getJSON("v1/connect", nil); a.status != http.StatusMethodNotAllowed {
		t.Fatalf("GET connect: %d", a.status)
	}
}

func TestInjectedFailures(t *testing.T) {
	s := startStandin(t, Options{APIKeys: []string{"key"}})
	s.control(http.MethodPost, "fail", map[string]interface{}{"path": "v1/connect", "code": "PaymentRequired", "error": "Plan limit reached"})
	_, a := s.connect("key", connectOptions("http", ""))
	if e := serverErrorOf(t, a); a.status != http.StatusPaymentRequired || e.ErrorCode != "PaymentRequired" || e.ErrorDescription != "Plan limit reached" {
		t.Fatalf("injected failure: %d %s", a.status, a.body)
	}
	if _, a := s.connect("key", connectOptions("http", "")); a.status != http.StatusOK {
		t.Fatalf("a failure given once was repeated: %d %s", a.status, a.body)
	}

	s.control(http.MethodPost, "fail", map[string]interface{}{"path": "/v1/internal/cli/", "status": 503, "retry_after": "5", "times": 2})
	for i := 0; i < 2; i++ {
		a := s.getJSON("v1/internal/cli", apiKey("key"))
		if e := serverErrorOf(t, a); a.status != 503 || a.header.Get("Retry-After") != "5" || e.ErrorDescription != "" {
			t.Fatalf("attempt %d: %d %v %s", i, a.status, a.header, a.body)
		}
	}
	if a := s.getJSON("v1/internal/cli", apiKey("key")); a.status != http.StatusOK {
		t.Fatalf("after two failures: %d", a.status)
	}

	body := "<html>bad gateway</html>"
	s.control(http.MethodPost, "fail", map[string]interface{}{"path": "v1/system/settings", "status": 502, "body": body, "times": -1})
	for i := 0; i < 3; i++ {
		if a := s.getJSON("v1/system/settings", nil); a.status != 502 || string(a.body) != body {
			t.Fatalf("raw failure %d: %d %q", i, a.status, a.body)
		}
	}
	s.do(http.MethodDelete, "control/fail", nil, nil)
	if a := s.getJSON("v1/system/settings", nil); a.status != http.StatusOK {
		t.Fatalf("after clearing: %d", a.status)
	}
	if a := s.postJSON("control/fail", nil, map[string]interface{}{"path": "v1/connect"}); a.status != http.StatusBadRequest {
		t.Fatalf("a failure without status or code was accepted: %d", a.status)
	}
}

func TestConnectRequestRules(t *testing.T) {
	s := startStandin(t, Options{APIKeys: []string{"key", "other"}})
	with := func(changes map[string]interface{}) map[string]interface{} {
		o := connectOptions("tcp", "")
		for k, v := range changes {
			if v == nil {
				delete(o, k)
			} else {
				o[k] = v
			}
		}
		return o
	}
	cases := []struct {
		name   string
		key    string
		opts   map[string]interface{}
		status int
		code   string
	}{
		{"old client generation", "key", with(map[string]interface{}{"client_version": 1}), 426, "UpgradeRequired"},
		{"unknown protocol", "key", with(map[string]interface{}{"protocol": "udp"}), 400, "BadRequest"},
		{"misspelt key", "key", with(map[string]interface{}{"tunnelSessionId": "x"}), 400, "BadRequest"},
		{"bad address range", "key", with(map[string]interface{}{"cidr_allow_list": []string{"10.0.0.0/33"}}), 400, "BadRequest"},
		{"unknown location", "key", with(map[string]interface{}{"location": "mars"}), 400, "BadRequest"},
		{"body token of another user", "key", with(map[string]interface{}{"token": "other"}), 401, "Unauthorized"},
		{"body token alone signs in", "", with(map[string]interface{}{"token": "key"}), 200, ""},
		{"no credential", "", with(nil), 401, "Unauthorized"},
	}
	for _, c := range cases {
		t.Run(c.name, func(t *testing.T) {
			header := map[string]string{}
			if c.key != "" {
				header = apiKey(c.key)
			}
			a := s.postJSON("v1/connect", header, c.opts)
			if a.status != c.status {
				t.Fatalf("status %d, want %d: %s", a.status, c.status, a.body)
			}
			if c.code != "" && serverErrorOf(t, a).ErrorCode != c.code {
				t.Fatalf("body %s", a.body)
			}
		})
	}
}

func TestTunnelAlreadyActiveAndResume(t *testing.T) {
	s := startStandin(t, Options{APIKeys: []string{"key"}})
	opts := connectOptions("http", "")
	opts["subdomain"] = "shop"
	first, a := s.connect("key", opts)
	if a.status != http.StatusOK || first.TunnelSessionID == "" || first.Token == "" || len(first.HostKeys) != 1 {
		t.Fatalf("first connect: %d %s", a.status, a.body)
	}

	// The first client still holds an unused node password: the name is taken.
	_, a = s.connect("key", opts)
	if e := serverErrorOf(t, a); a.status != http.StatusConflict || e.ErrorDescription != "Tunnel already active" {
		t.Fatalf("second client: %d %s", a.status, a.body)
	}

	// The same client coming back with its session id keeps tunnel and address.
	opts["tunnel_session_id"] = first.TunnelSessionID
	again, a := s.connect("key", opts)
	if a.status != http.StatusOK || again.TunnelID != first.TunnelID || again.PublicURL != first.PublicURL || again.Token == first.Token {
		t.Fatalf("resume: %d %s", a.status, a.body)
	}
	var last RecordedRequest
	s.control(http.MethodGet, "connects/last", nil).decode(t, &last)
	if last.Outcome["resumed"] != true || last.Auth.Kind != "api_key" || !last.Auth.Valid {
		t.Fatalf("last connect %+v", last)
	}

	// A session id the service does not know starts a new tunnel.
	other := connectOptions("tcp", "ts_unknown")
	fresh, a := s.connect("key", other)
	if a.status != http.StatusOK || fresh.TunnelID == first.TunnelID || fresh.EndpointPort == 0 || fresh.DomainName != "127.0.0.1" {
		t.Fatalf("unknown session id: %d %s", a.status, a.body)
	}
}

func TestRecordedRequestsHideSecrets(t *testing.T) {
	s := startStandin(t, Options{APIKeys: []string{"secret-key"}})
	opts := connectOptions("http", "")
	opts["token"] = "secret-key"
	if _, a := s.connect("secret-key", opts); a.status != http.StatusOK {
		t.Fatalf("connect: %d %s", a.status, a.body)
	}
	tokens := s.signIn(callback)
	s.refresh(tokens.RefreshToken)

	a := s.control(http.MethodGet, "requests", nil)
	for _, secret := range []string{"secret-key", tokens.RefreshToken, tokens.AccessToken} {
		if strings.Contains(string(a.body), secret) {
			t.Fatalf("the request log shows a secret: %s", a.body)
		}
	}
	var connects []RecordedRequest
	s.control(http.MethodGet, "requests?path=v1/connect", nil).decode(t, &connects)
	var body map[string]json.RawMessage
	if len(connects) != 1 || json.Unmarshal(connects[0].Body, &body) != nil {
		t.Fatalf("connects %+v", connects)
	}
	if string(body["token"]) != `"[redacted]"` || string(body["tunnel_session_id"]) != `""` || string(body["cidr_allow_list"]) != "null" {
		t.Fatalf("recorded body %s", connects[0].Body)
	}
	var refreshes []RecordedRequest
	s.control(http.MethodGet, "requests?path=v1/internal/cli/login/token", nil).decode(t, &refreshes)
	if len(refreshes) != 2 || refreshes[1].Form.Get("refresh_token") != "[redacted]" || refreshes[1].Form.Get("grant_type") != "refresh_token" || refreshes[1].Auth.Kind != "none" {
		t.Fatalf("token requests %+v", refreshes)
	}
}
