package main

import (
	"crypto/rand"
	"crypto/sha256"
	"crypto/subtle"
	"encoding/base64"
	"fmt"
	"regexp"
	"sort"
	"sync"
	"time"
)

// User is an account of the stand-in service: the record the client sees plus
// the API keys that sign in as it.
type User struct {
	UserCli
	APIKeys  []string `json:"api_keys"`
	PlanName string   `json:"plan_name"`
}

func (u *User) teamID() int64 {
	if u.Team == nil {
		return 0
	}
	return u.Team.ID
}

// LoginSession is one browser sign-in of a client: it owns one current refresh
// token (rotated on every refresh) and the access tokens issued for it.
type LoginSession struct {
	ID            int64
	User          *User
	ClientType    string
	ClientVersion string
	Hostname      string
	RefreshToken  string
	RefreshExpiry time.Time // zero: never expires
	Revoked       bool
	Refreshes     int
	CreatedAt     time.Time
}

type accessToken struct {
	session *LoginSession
	expiry  time.Time
}

type authCode struct {
	user          *User
	challenge     string
	redirectURI   string
	clientType    string
	clientVersion string
	hostname      string
	expiry        time.Time
	used          bool
	sessionID     int64 // the session the code was exchanged for, once used
}

// Lifetimes of what the service issues, in seconds.
type Lifetimes struct {
	AccessToken  int64 `json:"access_token"`
	RefreshToken int64 `json:"refresh_token"` // 0: the refresh token never expires
	NodeToken    int64 `json:"node_token"`
	AuthCode     int64 `json:"auth_code"`
	TunnelGrace  int64 `json:"tunnel_grace"` // how long a tunnel session waits for a reconnect
}

func defaultLifetimes() Lifetimes {
	return Lifetimes{AccessToken: 3600, RefreshToken: 30 * 24 * 3600, NodeToken: 300, AuthCode: 300, TunnelGrace: 60}
}

// Revocation is what the revoke endpoint received. Tokens themselves are never kept here.
type Revocation struct {
	SessionID int64     `json:"session_id"` // 0 when the token matched no session
	Known     bool      `json:"known"`
	By        string    `json:"by"` // "client" or "control"
	At        time.Time `json:"at"`
}

// Accounts holds users, API keys and the OAuth state of browser sign-ins.
type Accounts struct {
	mu            sync.Mutex
	users         []*User
	byKey         map[string]*User
	sessions      map[int64]*LoginSession
	access        map[string]*accessToken
	refresh       map[string]*LoginSession
	codes         map[string]*authCode
	nextSession   int64
	lifetimes     Lifetimes
	revocations   []Revocation
	grants        map[string]int
	grantFailures map[string]int
}

func NewAccounts(users []*User, lifetimes Lifetimes) (*Accounts, error) {
	a := &Accounts{
		byKey:         map[string]*User{},
		sessions:      map[int64]*LoginSession{},
		access:        map[string]*accessToken{},
		refresh:       map[string]*LoginSession{},
		codes:         map[string]*authCode{},
		nextSession:   1,
		lifetimes:     lifetimes,
		grants:        map[string]int{},
		grantFailures: map[string]int{},
	}
	ids := map[int64]bool{}
	for _, u := range users {
		if u.ID <= 0 {
			return nil, fmt.Errorf("user %q: id must be positive", u.Email)
		}
		if ids[u.ID] {
			return nil, fmt.Errorf("user id %d appears twice", u.ID)
		}
		ids[u.ID] = true
		for _, k := range u.APIKeys {
			if k == "" {
				return nil, fmt.Errorf("user %d: empty API key", u.ID)
			}
			if _, dup := a.byKey[k]; dup {
				return nil, fmt.Errorf("user %d: API key is already given to another user", u.ID)
			}
			a.byKey[k] = u
		}
		a.users = append(a.users, u)
	}
	if len(a.users) == 0 {
		return nil, fmt.Errorf("no users")
	}
	return a, nil
}

func (a *Accounts) Lifetimes() Lifetimes {
	a.mu.Lock()
	defer a.mu.Unlock()
	return a.lifetimes
}

func (a *Accounts) SetLifetimes(l Lifetimes) {
	a.mu.Lock()
	defer a.mu.Unlock()
	a.lifetimes = l
}

func (a *Accounts) Users() []*User {
	a.mu.Lock()
	defer a.mu.Unlock()
	return append([]*User(nil), a.users...)
}

func (a *Accounts) UserByID(id int64) *User {
	a.mu.Lock()
	defer a.mu.Unlock()
	for _, u := range a.users {
		if u.ID == id {
			return u
		}
	}
	return nil
}

// UserByAPIKey compares in constant time per key so that the answer's timing
// says nothing about how much of a guessed key was right.
func (a *Accounts) UserByAPIKey(key string) *User {
	if key == "" {
		return nil
	}
	a.mu.Lock()
	defer a.mu.Unlock()
	var found *User
	for k, u := range a.byKey {
		if subtle.ConstantTimeCompare([]byte(k), []byte(key)) == 1 {
			found = u
		}
	}
	return found
}

// UserByAccessToken resolves a bearer token; expired, revoked or unknown tokens give nil.
func (a *Accounts) UserByAccessToken(token string) (*User, *LoginSession) {
	a.mu.Lock()
	defer a.mu.Unlock()
	at, ok := a.access[token]
	if !ok || at.session.Revoked || !time.Now().Before(at.expiry) {
		return nil, nil
	}
	return at.session.User, at.session
}

func randomToken(prefix string) string {
	b := make([]byte, 32)
	if _, err := rand.Read(b); err != nil {
		panic(fmt.Sprintf("random source failed: %v", err))
	}
	return prefix + base64.RawURLEncoding.EncodeToString(b)
}

type codeRequest struct {
	challenge, redirectURI, clientType, clientVersion, hostname string
}

// IssueCode records an approved portal sign-in and returns its one-time code.
func (a *Accounts) IssueCode(u *User, r codeRequest) string {
	a.mu.Lock()
	defer a.mu.Unlock()
	code := randomToken("code_")
	a.codes[code] = &authCode{
		user: u, challenge: r.challenge, redirectURI: r.redirectURI, clientType: r.clientType,
		clientVersion: r.clientVersion, hostname: r.hostname,
		expiry: time.Now().Add(time.Duration(a.lifetimes.AuthCode) * time.Second),
	}
	return code
}

var verifierPattern = regexp.MustCompile(`^[A-Za-z0-9._~-]{43,128}$`)

func s256(verifier string) string {
	sum := sha256.Sum256([]byte(verifier))
	return base64.RawURLEncoding.EncodeToString(sum[:])
}

func grantError(code, description string) *ClientLoginError {
	return &ClientLoginError{Code: code, ErrorDescription: description}
}

// ExchangeCode runs the authorization_code grant with its PKCE check.
func (a *Accounts) ExchangeCode(code, verifier, redirectURI, clientVersion string) (*ClientLoginTokenResponse, *ClientLoginError) {
	a.mu.Lock()
	defer a.mu.Unlock()
	resp, err := a.exchangeCodeLocked(code, verifier, redirectURI, clientVersion)
	a.countGrant("authorization_code", err)
	return resp, err
}

func (a *Accounts) exchangeCodeLocked(code, verifier, redirectURI, clientVersion string) (*ClientLoginTokenResponse, *ClientLoginError) {
	if code == "" {
		return nil, grantError("invalid_request", "code is required")
	}
	if verifier == "" {
		return nil, grantError("invalid_request", "code_verifier is required")
	}
	c, ok := a.codes[code]
	if !ok {
		return nil, grantError("invalid_grant", "unknown authorization code")
	}
	if c.used {
		// A code presented twice may have been stolen: the session it produced ends too.
		if s, ok := a.sessions[c.sessionID]; ok {
			a.revokeLocked(s, false)
		}
		return nil, grantError("invalid_grant", "authorization code was already used")
	}
	if !time.Now().Before(c.expiry) {
		delete(a.codes, code)
		return nil, grantError("invalid_grant", "authorization code expired")
	}
	if redirectURI != c.redirectURI {
		return nil, grantError("invalid_grant", "redirect_uri does not match the authorization request")
	}
	if !verifierPattern.MatchString(verifier) {
		return nil, grantError("invalid_grant", "code_verifier is malformed")
	}
	if subtle.ConstantTimeCompare([]byte(s256(verifier)), []byte(c.challenge)) != 1 {
		return nil, grantError("invalid_grant", "code_verifier does not match the code challenge")
	}
	c.used = true
	version := clientVersion
	if version == "" {
		version = c.clientVersion
	}
	s := &LoginSession{
		ID: a.nextSession, User: c.user, ClientType: c.clientType, ClientVersion: version,
		Hostname: c.hostname, CreatedAt: time.Now(),
	}
	a.nextSession++
	a.sessions[s.ID] = s
	c.sessionID = s.ID
	return a.issueLocked(s), nil
}

// Refresh runs the refresh_token grant. Refresh tokens rotate: only the newest
// one of a session is accepted, so a second process holding the old one gets
// "invalid_grant".
func (a *Accounts) Refresh(token, clientVersion string) (*ClientLoginTokenResponse, *ClientLoginError) {
	a.mu.Lock()
	defer a.mu.Unlock()
	resp, err := a.refreshLocked(token, clientVersion)
	a.countGrant("refresh_token", err)
	return resp, err
}

func (a *Accounts) refreshLocked(token, clientVersion string) (*ClientLoginTokenResponse, *ClientLoginError) {
	if token == "" {
		return nil, grantError("invalid_request", "refresh_token is required")
	}
	s, ok := a.refresh[token]
	if !ok || s.Revoked {
		return nil, grantError("invalid_grant", "refresh token is invalid or revoked")
	}
	if !s.RefreshExpiry.IsZero() && !time.Now().Before(s.RefreshExpiry) {
		return nil, grantError("invalid_grant", "refresh token expired")
	}
	delete(a.refresh, token)
	if clientVersion != "" {
		s.ClientVersion = clientVersion
	}
	s.Refreshes++
	return a.issueLocked(s), nil
}

func (a *Accounts) countGrant(grant string, err *ClientLoginError) {
	if err != nil {
		a.grantFailures[grant]++
		return
	}
	a.grants[grant]++
}

func (a *Accounts) issueLocked(s *LoginSession) *ClientLoginTokenResponse {
	now := time.Now()
	access := randomToken("at_")
	a.access[access] = &accessToken{session: s, expiry: now.Add(time.Duration(a.lifetimes.AccessToken) * time.Second)}
	s.RefreshToken = randomToken("rt_")
	a.refresh[s.RefreshToken] = s
	s.RefreshExpiry = time.Time{}
	if a.lifetimes.RefreshToken > 0 {
		s.RefreshExpiry = now.Add(time.Duration(a.lifetimes.RefreshToken) * time.Second)
	}
	return &ClientLoginTokenResponse{
		AccessToken: access, TokenType: "Bearer", ExpiresIn: a.lifetimes.AccessToken,
		RefreshToken: s.RefreshToken, RefreshTokenExpiresIn: a.lifetimes.RefreshToken,
		Session: &ClientLoginSession{
			ID: s.ID, ClientType: s.ClientType, ClientVersion: s.ClientVersion,
			Hostname: s.Hostname, TeamID: s.User.teamID(),
		},
	}
}

// RevokeByClient handles the revoke endpoint: a token that matches nothing is
// still a success for the caller, as RFC 7009 asks.
func (a *Accounts) RevokeByClient(token string) Revocation {
	a.mu.Lock()
	defer a.mu.Unlock()
	r := Revocation{By: "client", At: time.Now()}
	if s, ok := a.refresh[token]; ok {
		r.SessionID, r.Known = s.ID, true
		a.revokeLocked(s, false)
	} else if at, ok := a.access[token]; ok {
		r.SessionID, r.Known = at.session.ID, true
		a.revokeLocked(at.session, false)
	}
	a.revocations = append(a.revocations, r)
	return r
}

// RevokeSession ends a session from the control API; with keepAccess its
// access tokens stay usable until they expire, only refreshing fails.
func (a *Accounts) RevokeSession(id int64, keepAccess bool) error {
	a.mu.Lock()
	defer a.mu.Unlock()
	s, ok := a.sessions[id]
	if !ok {
		return fmt.Errorf("no login session %d", id)
	}
	a.revokeLocked(s, keepAccess)
	a.revocations = append(a.revocations, Revocation{SessionID: id, Known: true, By: "control", At: time.Now()})
	return nil
}

func (a *Accounts) revokeLocked(s *LoginSession, keepAccess bool) {
	delete(a.refresh, s.RefreshToken)
	if keepAccess {
		return
	}
	s.Revoked = true
	for tok, at := range a.access {
		if at.session == s {
			delete(a.access, tok)
		}
	}
}

// ExpireAccess makes every access token of a session expired now, so the
// client's next request gets 401 while its refresh token still works.
func (a *Accounts) ExpireAccess(id int64) error {
	a.mu.Lock()
	defer a.mu.Unlock()
	if _, ok := a.sessions[id]; !ok {
		return fmt.Errorf("no login session %d", id)
	}
	past := time.Now().Add(-time.Second)
	for _, at := range a.access {
		if at.session.ID == id {
			at.expiry = past
		}
	}
	return nil
}

// LoginSessionView is how the control API shows a session; no tokens.
type LoginSessionView struct {
	ID            int64      `json:"id"`
	UserID        int64      `json:"user_id"`
	ClientType    string     `json:"client_type"`
	ClientVersion string     `json:"client_version"`
	Hostname      string     `json:"hostname"`
	Revoked       bool       `json:"revoked"`
	Refreshes     int        `json:"refreshes"`
	RefreshExpiry *time.Time `json:"refresh_expiry"`
	CreatedAt     time.Time  `json:"created_at"`
}

func (a *Accounts) SessionViews() []LoginSessionView {
	a.mu.Lock()
	defer a.mu.Unlock()
	out := []LoginSessionView{}
	for _, s := range a.sessions {
		v := LoginSessionView{
			ID: s.ID, UserID: s.User.ID, ClientType: s.ClientType, ClientVersion: s.ClientVersion,
			Hostname: s.Hostname, Revoked: s.Revoked, Refreshes: s.Refreshes, CreatedAt: s.CreatedAt,
		}
		if !s.RefreshExpiry.IsZero() {
			t := s.RefreshExpiry
			v.RefreshExpiry = &t
		}
		out = append(out, v)
	}
	sort.Slice(out, func(i, j int) bool { return out[i].ID < out[j].ID })
	return out
}

func (a *Accounts) Revocations() []Revocation {
	a.mu.Lock()
	defer a.mu.Unlock()
	return append([]Revocation{}, a.revocations...)
}

func (a *Accounts) GrantCounters() (map[string]int, map[string]int) {
	a.mu.Lock()
	defer a.mu.Unlock()
	ok, failed := map[string]int{}, map[string]int{}
	for k, v := range a.grants {
		ok[k] = v
	}
	for k, v := range a.grantFailures {
		failed[k] = v
	}
	return ok, failed
}
