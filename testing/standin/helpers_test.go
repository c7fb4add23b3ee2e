package main

import (
	"bytes"
	"crypto/rand"
	"encoding/base64"
	"encoding/json"
	"io"
	"net"
	"net/http"
	"net/url"
	"strconv"
	"strings"
	"testing"
	"time"
)

// standin is a running stand-in service on loopback, as a test sees it.
type standin struct {
	t    *testing.T
	svc  *Service
	base string
	http *http.Client
}

func startStandin(t *testing.T, o Options) *standin {
	t.Helper()
	if o.Lifetimes == nil {
		l := defaultLifetimes()
		o.Lifetimes = &l
	}
	svc, err := NewService(o)
	if err != nil {
		t.Fatal(err)
	}
	ln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		t.Fatal(err)
	}
	base := "http://" + ln.Addr().String()
	if err := svc.Start(base); err != nil {
		t.Fatal(err)
	}
	server := &http.Server{Handler: svc.Handler()}
	go server.Serve(ln)
	t.Cleanup(func() {
		server.Close()
		svc.Close()
	})
	client := &http.Client{
		Timeout:       10 * time.Second,
		CheckRedirect: func(*http.Request, []*http.Request) error { return http.ErrUseLastResponse },
	}
	return &standin{t: t, svc: svc, base: base, http: client}
}

type answer struct {
	status int
	header http.Header
	body   []byte
}

func (a answer) decode(t *testing.T, v interface{}) {
	t.Helper()
	if err := json.Unmarshal(a.body, v); err != nil {
		t.Fatalf("decode %s: %v", a.body, err)
	}
}

func (s *standin) do(method, path string, header map[string]string, body io.Reader) answer {
	s.t.Helper()
	req, err := http.NewRequest(method, s.base+"/"+strings.TrimPrefix(path, "/"), body)
	if err != nil {
		s.t.Fatal(err)
	}
	for k, v := range header {
		req.Header.Set(k, v)
	}
	resp, err := s.http.Do(req)
	if err != nil {
		s.t.Fatal(err)
	}
	defer resp.Body.Close()
	data, err := io.ReadAll(resp.Body)
	if err != nil {
		s.t.Fatal(err)
	}
	return answer{status: resp.StatusCode, header: resp.Header, body: data}
}

func (s *standin) getJSON(path string, header map[string]string) answer {
	return s.do(http.MethodGet, path, header, nil)
}

func (s *standin) postJSON(path string, header map[string]string, v interface{}) answer {
	s.t.Helper()
	h := map[string]string{"Content-Type": "application/json"}
	for k, val := range header {
		h[k] = val
	}
	var body io.Reader
	switch b := v.(type) {
	case nil:
	case string:
		body = strings.NewReader(b)
	default:
		data, err := json.Marshal(v)
		if err != nil {
			s.t.Fatal(err)
		}
		body = bytes.NewReader(data)
	}
	return s.do(http.MethodPost, path, h, body)
}

func (s *standin) postForm(path string, form url.Values) answer {
	return s.do(http.MethodPost, path, map[string]string{"Content-Type": "application/x-www-form-urlencoded"}, strings.NewReader(form.Encode()))
}

// control calls the control API and fails the test unless it answers 200.
func (s *standin) control(method, path string, body interface{}) answer {
	s.t.Helper()
	var a answer
	if method == http.MethodGet {
		a = s.getJSON("control/"+path, nil)
	} else {
		a = s.postJSON("control/"+path, nil, body)
	}
	if a.status != http.StatusOK {
		s.t.Fatalf("control %s %s: %d %s", method, path, a.status, a.body)
	}
	return a
}

func (s *standin) state() StateView {
	s.t.Helper()
	var v StateView
	s.control(http.MethodGet, "state", nil).decode(s.t, &v)
	return v
}

func apiKey(key string) map[string]string { return map[string]string{"X-Vorn-User-Token": key} }

func bearer(token string) map[string]string {
	return map[string]string{"Authorization": "Bearer " + token}
}

func newVerifier(t *testing.T) string {
	b := make([]byte, 32)
	if _, err := rand.Read(b); err != nil {
		t.Fatal(err)
	}
	return base64.RawURLEncoding.EncodeToString(b)
}

// signInQuery is the portal query the desktop builds for a browser sign-in.
func signInQuery(verifier, redirect, state string) url.Values {
	return url.Values{
		"client_type": {"desktop"}, "client_version": {"v0.5.0"}, "code_challenge": {s256(verifier)},
		"code_challenge_method": {"S256"}, "hostname": {"test-host"}, "redirect_uri": {redirect}, "state": {state},
	}
}

// approvedCode plays the browser: it opens the portal page with the decision
// "approve" and returns the code from the redirect.
func (s *standin) approvedCode(verifier, redirect string) string {
	s.t.Helper()
	q := signInQuery(verifier, redirect, "st4te")
	q.Set("decision", "approve")
	a := s.getJSON("client_login?"+q.Encode(), nil)
	if a.status != http.StatusFound {
		s.t.Fatalf("portal answered %d %s", a.status, a.body)
	}
	loc, err := url.Parse(a.header.Get("Location"))
	if err != nil {
		s.t.Fatal(err)
	}
	if loc.Query().Get("state") != "st4te" || loc.Query().Get("code") == "" {
		s.t.Fatalf("redirect %s lacks state or code", loc)
	}
	return loc.Query().Get("code")
}

func (s *standin) signIn(redirect string) ClientLoginTokenResponse {
	s.t.Helper()
	verifier := newVerifier(s.t)
	code := s.approvedCode(verifier, redirect)
	a := s.postForm("v1/internal/cli/login/token", url.Values{
		"grant_type": {"authorization_code"}, "code": {code}, "code_verifier": {verifier},
		"redirect_uri": {redirect}, "client_version": {"v0.5.0"},
	})
	if a.status != http.StatusOK {
		s.t.Fatalf("code exchange: %d %s", a.status, a.body)
	}
	var resp ClientLoginTokenResponse
	a.decode(s.t, &resp)
	return resp
}

func (s *standin) refresh(token string) answer {
	return s.postForm("v1/internal/cli/login/token", url.Values{
		"grant_type": {"refresh_token"}, "refresh_token": {token}, "client_version": {"v0.5.0"},
	})
}

func grantErrorOf(t *testing.T, a answer) string {
	t.Helper()
	if a.status != http.StatusBadRequest {
		t.Fatalf("want 400 with an OAuth error, got %d %s", a.status, a.body)
	}
	var e ClientLoginError
	a.decode(t, &e)
	return e.Code
}

func serverErrorOf(t *testing.T, a answer) ServerError {
	t.Helper()
	var e ServerError
	a.decode(t, &e)
	return e
}

func itoa(v int64) string { return strconv.FormatInt(v, 10) }

// connectOptions is a connect request as the desktop sends it.
func connectOptions(protocol, sessionID string) map[string]interface{} {
	return map[string]interface{}{
		"client_version": 2, "client_name": "Vorn-Desktop/v0.5.0", "forwards_to": "127.0.0.1:8080",
		"protocol": protocol, "protocol_handler": "", "location": "", "subdomain": "", "domain": "",
		"token": "", "os": "linux", "arch": "amd64", "port_or_alias": "", "desktop_icon": "",
		"cidr_allow_list": nil, "cidr_deny_list": nil, "tunnel_session_id": sessionID, "proxy_protocol": 0, "name": "web",
	}
}

func (s *standin) connect(key string, opts map[string]interface{}) (Connect, answer) {
	s.t.Helper()
	a := s.postJSON("v1/connect", apiKey(key), opts)
	var c Connect
	if a.status == http.StatusOK {
		a.decode(s.t, &c)
	}
	return c, a
}

// waitFor polls cond; the bound only keeps a broken stand-in from hanging the run.
func waitFor(t *testing.T, what string, cond func() bool) {
	t.Helper()
	for deadline := time.Now().Add(10 * time.Second); !cond(); time.Sleep(10 * time.Millisecond) {
		if time.Now().After(deadline) {
			t.Fatalf("gave up waiting for %s", what)
		}
	}
}
