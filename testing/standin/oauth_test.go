package main

import (
	"net/http"
	"net/url"
	"strings"
	"testing"
)

const callback = "http://127.0.0.1:45678/callback"

func TestBrowserSignInGrantsAndRotatesTokens(t *testing.T) {
	s := startStandin(t, Options{APIKeys: []string{"key-1"}})
	first := s.signIn(callback)
	if first.TokenType != "Bearer" || first.Session == nil || first.Session.ClientType != "desktop" ||
		first.Session.Hostname != "test-host" || first.Session.TeamID == 0 || first.ExpiresIn <= 0 {
		t.Fatalf("unexpected token answer %+v (session %+v)", first, first.Session)
	}
	if a := s.getJSON("v1/internal/cli", bearer(first.AccessToken)); a.status != http.StatusOK {
		t.Fatalf("bearer token refused: %d %s", a.status, a.body)
	}

	// Refresh rotates: the new pair works, the spent refresh token is refused.
	a := s.refresh(first.RefreshToken)
	if a.status != http.StatusOK {
		t.Fatalf("refresh: %d %s", a.status, a.body)
	}
	var second ClientLoginTokenResponse
	a.decode(t, &second)
	if second.RefreshToken == first.RefreshToken || second.AccessToken == first.AccessToken || second.Session.ID != first.Session.ID {
		t.Fatalf("refresh did not rotate within the same session: %+v", second)
	}
	if code := grantErrorOf(t, s.refresh(first.RefreshToken)); code != "invalid_grant" {
		t.Fatalf("spent refresh token: got %q", code)
	}

	// Revoking ends the session: refresh and bearer both stop working.
	if a := s.postForm("v1/internal/cli/login/revoke", url.Values{"token": {second.RefreshToken}}); a.status != http.StatusOK || len(a.body) != 0 {
		t.Fatalf("revoke: %d %q", a.status, a.body)
	}
	if code := grantErrorOf(t, s.refresh(second.RefreshToken)); code != "invalid_grant" {
		t.Fatalf("revoked refresh token: got %q", code)
	}
	if a := s.getJSON("v1/internal/cli", bearer(second.AccessToken)); a.status != http.StatusUnauthorized {
		t.Fatalf("bearer of a revoked session: %d", a.status)
	}
	st := s.state()
	if len(st.Revocations) != 1 || st.Revocations[0].SessionID != first.Session.ID || !st.Revocations[0].Known {
		t.Fatalf("revocations: %+v", st.Revocations)
	}
	if st.Counters["grant_authorization_code"] != 1 || st.Counters["grant_refresh_token"] != 1 || st.Counters["grant_refresh_token_failed"] != 2 {
		t.Fatalf("counters: %v", st.Counters)
	}
	// An unknown token is still a success for the client.
	if a := s.postForm("v1/internal/cli/login/revoke", url.Values{"token": {"nonsense"}}); a.status != http.StatusOK {
		t.Fatalf("revoke of an unknown token: %d", a.status)
	}
}

func TestCodeExchangeChecks(t *testing.T) {
	s := startStandin(t, Options{})
	cases := []struct {
		name string
		form func(code, verifier string) url.Values
		want string
	}{
		{"verifier of another sign-in", func(code, _ string) url.Values {
			return url.Values{"grant_type": {"authorization_code"}, "code": {code}, "code_verifier": {newVerifier(t)}, "redirect_uri": {callback}}
		}, "invalid_grant"},
		{"other redirect address", func(code, v string) url.Values {
			return url.Values{"grant_type": {"authorization_code"}, "code": {code}, "code_verifier": {v}, "redirect_uri": {"http://127.0.0.1:1/callback"}}
		}, "invalid_grant"},
		{"unknown code", func(_, v string) url.Values {
			return url.Values{"grant_type": {"authorization_code"}, "code": {"made-up"}, "code_verifier": {v}, "redirect_uri": {callback}}
		}, "invalid_grant"},
		{"no verifier", func(code, _ string) url.Values {
			return url.Values{"grant_type": {"authorization_code"}, "code": {code}, "redirect_uri": {callback}}
		}, "invalid_request"},
		{"no grant type", func(code, v string) url.Values {
			return url.Values{"code": {code}, "code_verifier": {v}, "redirect_uri": {callback}}
		}, "invalid_request"},
		{"unknown grant type", func(code, v string) url.Values {
			return url.Values{"grant_type": {"password"}, "code": {code}, "code_verifier": {v}}
		}, "unsupported_grant_type"},
	}
	for _, c := range cases {
		t.Run(c.name, func(t *testing.T) {
			verifier := newVerifier(t)
			code := s.approvedCode(verifier, callback)
			if got := grantErrorOf(t, s.postForm("v1/internal/cli/login/token", c.form(code, verifier))); got != c.want {
				t.Fatalf("got %q, want %q", got, c.want)
			}
		})
	}

	t.Run("code used twice ends its session", func(t *testing.T) {
		verifier := newVerifier(t)
		code := s.approvedCode(verifier, callback)
		form := url.Values{"grant_type": {"authorization_code"}, "code": {code}, "code_verifier": {verifier}, "redirect_uri": {callback}}
		a := s.postForm("v1/internal/cli/login/token", form)
		if a.status != http.StatusOK {
			t.Fatalf("first exchange: %d %s", a.status, a.body)
		}
		var tokens ClientLoginTokenResponse
		a.decode(t, &tokens)
		if got := grantErrorOf(t, s.postForm("v1/internal/cli/login/token", form)); got != "invalid_grant" {
			t.Fatalf("second exchange: %q", got)
		}
		if grantErrorOf(t, s.refresh(tokens.RefreshToken)) != "invalid_grant" {
			t.Fatal("the session of a replayed code still refreshes")
		}
	})

	t.Run("JSON body is refused", func(t *testing.T) {
		a := s.postJSON("v1/internal/cli/login/token", nil, map[string]string{"grant_type": "refresh_token"})
		if got := grantErrorOf(t, a); got != "invalid_request" {
			t.Fatalf("got %q", got)
		}
	})
}

func TestPortalSignInPage(t *testing.T) {
	s := startStandin(t, Options{})
	verifier := newVerifier(t)
	cases := []struct {
		name     string
		change   func(q url.Values)
		control  string
		status   int
		redirect string // query key expected in the redirect
	}{
		{"approve by query flag", func(q url.Values) { q.Set("decision", "approve") }, "", http.StatusFound, "code"},
		{"deny by query flag", func(q url.Values) { q.Set("decision", "deny") }, "", http.StatusFound, "error"},
		{"deny by control API", func(url.Values) {}, "deny", http.StatusFound, "error"},
		{"approve by control API", func(url.Values) {}, "approve", http.StatusFound, "code"},
		{"ask shows a page", func(url.Values) {}, "ask", http.StatusOK, ""},
		{"missing state", func(q url.Values) { q.Del("state") }, "approve", http.StatusBadRequest, ""},
		{"plain challenge method", func(q url.Values) { q.Set("code_challenge_method", "plain") }, "approve", http.StatusBadRequest, ""},
		{"challenge is not a digest", func(q url.Values) { q.Set("code_challenge", "short") }, "approve", http.StatusBadRequest, ""},
		{"redirect off this machine", func(q url.Values) { q.Set("redirect_uri", "http://example.com:80/callback") }, "approve", http.StatusBadRequest, ""},
		{"redirect over https", func(q url.Values) { q.Set("redirect_uri", "https://127.0.0.1:4000/callback") }, "approve", http.StatusBadRequest, ""},
		{"key given twice", func(q url.Values) { q.Add("state", "again") }, "approve", http.StatusBadRequest, ""},
	}
	for _, c := range cases {
		t.Run(c.name, func(t *testing.T) {
			if c.control != "" {
				s.control(http.MethodPost, "portal", map[string]string{"decision": c.control})
			}
			q := signInQuery(verifier, callback+"?keep=1", "xyz")
			c.change(q)
			a := s.getJSON("client_login?"+q.Encode(), nil)
			if a.status != c.status {
				t.Fatalf("status %d, want %d: %s", a.status, c.status, a.body)
			}
			if c.status == http.StatusOK && !strings.Contains(string(a.body), "decision=approve") {
				t.Fatalf("the page offers no approval: %s", a.body)
			}
			if c.redirect == "" {
				return
			}
			loc, err := url.Parse(a.header.Get("Location"))
			if err != nil {
				t.Fatal(err)
			}
			if !strings.HasPrefix(loc.String(), "http://127.0.0.1:45678/callback?") || loc.Query().Get("keep") != "1" ||
				loc.Query().Get("state") != "xyz" || loc.Query().Get(c.redirect) == "" {
				t.Fatalf("redirect %s", loc)
			}
		})
	}
}

func TestControlRevokeAndExpireSessions(t *testing.T) {
	s := startStandin(t, Options{})
	cases := []struct {
		name         string
		action       string
		body         interface{}
		bearerWorks  bool
		refreshWorks bool
	}{
		{"revoke everything", "revoke", nil, false, false},
		{"revoke refresh only", "revoke", map[string]bool{"keep_access": true}, true, false},
		{"expire access tokens", "expire-access", nil, false, true},
	}
	for _, c := range cases {
		t.Run(c.name, func(t *testing.T) {
			tokens := s.signIn(callback)
			s.control(http.MethodPost, "login-sessions/"+itoa(tokens.Session.ID)+"/"+c.action, c.body)
			bearerOK := s.getJSON("v1/internal/cli", bearer(tokens.AccessToken)).status == http.StatusOK
			refreshOK := s.refresh(tokens.RefreshToken).status == http.StatusOK
			if bearerOK != c.bearerWorks || refreshOK != c.refreshWorks {
				t.Fatalf("bearer works %v (want %v), refresh works %v (want %v)", bearerOK, c.bearerWorks, refreshOK, c.refreshWorks)
			}
		})
	}
	if a := s.postJSON("control/login-sessions/999/revoke", nil, nil); a.status != http.StatusNotFound {
		t.Fatalf("unknown session: %d", a.status)
	}
}
