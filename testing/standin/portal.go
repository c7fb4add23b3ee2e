package main

import (
	"fmt"
	"html/template"
	"log"
	"net"
	"net/http"
	"net/url"
	"regexp"
	"time"
)

var challengePattern = regexp.MustCompile(`^[A-Za-z0-9_-]{43}$`)

// signInRequest is a checked "/client_login" query.
type signInRequest struct {
	clientType, clientVersion, challenge, hostname, redirectURI, state string
	redirect                                                           *url.URL
}

// parseSignIn checks the query keys of the portal's sign-in page. The redirect
// address must be a loopback HTTP address: the browser is only ever sent back
// to the client on this machine.
func parseSignIn(q url.Values) (*signInRequest, error) {
	for _, key := range []string{"client_type", "client_version", "code_challenge", "code_challenge_method", "hostname", "redirect_uri", "state"} {
		switch len(q[key]) {
		case 0:
			return nil, fmt.Errorf("%s is missing", key)
		case 1:
		default:
			return nil, fmt.Errorf("%s is given more than once", key)
		}
	}
	r := &signInRequest{
		clientType: q.Get("client_type"), clientVersion: q.Get("client_version"),
		challenge: q.Get("code_challenge"), hostname: q.Get("hostname"),
		redirectURI: q.Get("redirect_uri"), state: q.Get("state"),
	}
	if r.clientType == "" {
		return nil, fmt.Errorf("client_type is empty")
	}
	if m := q.Get("code_challenge_method"); m != "S256" {
		return nil, fmt.Errorf("code_challenge_method must be S256, not %q", m)
	}
	if !challengePattern.MatchString(r.challenge) {
		return nil, fmt.Errorf("code_challenge is not a base64url SHA-256 digest")
	}
	if r.state == "" {
		return nil, fmt.Errorf("state is empty")
	}
	u, err := url.Parse(r.redirectURI)
	if err != nil {
		return nil, fmt.Errorf("redirect_uri does not parse: %v", err)
	}
	host := u.Hostname()
	loopback := host == "localhost"
	if ip := net.ParseIP(host); ip != nil && ip.IsLoopback() {
		loopback = true
	}
	if u.Scheme != "http" || !loopback || u.Port() == "" || u.User != nil || u.Fragment != "" {
		return nil, fmt.Errorf("redirect_uri must be an http address on the loopback interface with a port")
	}
	r.redirect = u
	return r, nil
}

func (r *signInRequest) redirectWith(values map[string]string) string {
	u := *r.redirect
	q := u.Query()
	for k, v := range values {
		q.Set(k, v)
	}
	u.RawQuery = q.Encode()
	return u.String()
}

var askPage = template.Must(template.New("ask").Parse(`<!doctype html>
<html lang="en"><head><meta charset="utf-8"><meta name="viewport" content="width=device-width, initial-scale=1">
<title>Sign in · vorn stand-in</title>
<style>body{font-family:sans-serif;background:#f4f4f5;display:flex;justify-content:center;padding-top:10vh}
.card{background:#fff;border-radius:12px;padding:32px;max-width:420px;box-shadow:0 2px 12px #0002}
a.button{display:inline-block;padding:10px 18px;border-radius:8px;text-decoration:none;margin-right:8px}
.approve{background:#2563eb;color:#fff}.deny{background:#e4e4e7;color:#111}</style></head>
<body><div class="card"><h1>vorn</h1>
<p>The application <b>{{.ClientType}}</b> {{.ClientVersion}} on <b>{{.Hostname}}</b> asks to sign in as <b>{{.User}}</b> ({{.Email}}).</p>
<p><a class="button approve" href="{{.Approve}}">Allow</a><a class="button deny" href="{{.Deny}}">Cancel</a></p>
<p><small>Local stand-in service for development and tests.</small></p></div></body></html>
`))

var homePage = template.Must(template.New("home").Parse(`<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>vorn stand-in</title></head>
<body style="font-family:sans-serif"><h1>vorn</h1><p>Local stand-in service. {{.Tunnels}} tunnel(s), {{.Nodes}} node(s).</p></body></html>
`))

func (s *Service) handleHome(w http.ResponseWriter, r *http.Request) {
	if r.URL.Path != "/" {
		http.NotFound(w, r)
		return
	}
	w.Header().Set("Content-Type", "text/html; charset=utf-8")
	homePage.Execute(w, map[string]int{"Tunnels": len(s.tunnels.Views()), "Nodes": len(s.nodes)})
}

// handleClientLogin is the portal's sign-in page. The answer is chosen by the
// query key "decision" (approve, deny), else by the control API's setting;
// "ask" shows a page whose buttons carry the decision.
func (s *Service) handleClientLogin(w http.ResponseWriter, r *http.Request) {
	q := r.URL.Query()
	defer func() {
		s.record(RecordedRequest{At: time.Now(), Method: r.Method, Path: "client_login", Query: redactForm(q).Encode(), UserAgent: r.UserAgent(), Auth: AuthSeen{Kind: "none"}})
	}()
	if r.Method != http.MethodGet {
		w.Header().Set("Allow", http.MethodGet)
		http.Error(w, "method not allowed", http.StatusMethodNotAllowed)
		return
	}
	req, err := parseSignIn(q)
	if err != nil {
		s.count("portal_rejected")
		http.Error(w, "Invalid sign-in request: "+err.Error(), http.StatusBadRequest)
		return
	}
	settings := s.portalSettings()
	decision := settings.Decision
	if d := q.Get("decision"); d != "" {
		if checkDecision(d) != nil || d == "ask" {
			http.Error(w, "decision must be approve or deny", http.StatusBadRequest)
			return
		}
		decision = d
	}
	user := s.accounts.Users()[0]
	if settings.UserID != 0 {
		if user = s.accounts.UserByID(settings.UserID); user == nil {
			http.Error(w, fmt.Sprintf("the portal is set to sign in user %d, who does not exist", settings.UserID), http.StatusInternalServerError)
			return
		}
	}
	switch decision {
	case "approve":
		code := s.accounts.IssueCode(user, codeRequest{
			challenge: req.challenge, redirectURI: req.redirectURI, clientType: req.clientType,
			clientVersion: req.clientVersion, hostname: req.hostname,
		})
		s.count("portal_approved")
		log.Printf("Portal: sign-in of user %d approved for %s", user.ID, req.clientType)
		http.Redirect(w, r, req.redirectWith(map[string]string{"code": code, "state": req.state}), http.StatusFound)
	case "deny":
		reason := settings.Error
		if reason == "" {
			reason = "access_denied"
		}
		s.count("portal_denied")
		http.Redirect(w, r, req.redirectWith(map[string]string{"error": reason, "state": req.state}), http.StatusFound)
	default:
		with := func(d string) string {
			v := url.Values{}
			for k, vals := range q {
				v[k] = vals
			}
			v.Set("decision", d)
			return "/client_login?" + v.Encode()
		}
		w.Header().Set("Content-Type", "text/html; charset=utf-8")
		askPage.Execute(w, map[string]string{
			"ClientType": req.clientType, "ClientVersion": req.clientVersion, "Hostname": req.hostname,
			"User": displayName(user), "Email": user.Email, "Approve": with("approve"), "Deny": with("deny"),
		})
	}
}
