package main

import (
	"crypto/rand"
	"encoding/hex"
	"fmt"
	"log"
	"net"
	"sort"
	"strings"
	"sync"
	"sync/atomic"
	"time"
)

// TunnelSession is one published tunnel: it owns the public listener that
// visitors connect to and survives reconnects of its client (the client sends
// the tunnel_session_id back) until it has been idle longer than the grace time.
type TunnelSession struct {
	TunnelID   int64
	SessionID  string
	User       *User
	PublicPort int
	publicLn   net.Listener
	visitors   atomic.Int64

	// Guarded by Tunnels.mu.
	node       *Node
	options    ConnectOptions
	conn       *nodeConn
	ended      bool
	idleSince  time.Time
	connects   int
	serverInfo *ServerInfoRequest
}

func (ts *TunnelSession) publicURL(protocol string) string {
	if protocol == "tcp" {
		return fmt.Sprintf("tcp://127.0.0.1:%d", ts.PublicPort)
	}
	return fmt.Sprintf("http://127.0.0.1:%d", ts.PublicPort)
}

type nodeToken struct {
	session  *TunnelSession
	node     *Node
	expiry   time.Time
	refusals refusals
}

// refusals are requests a node turns down on one connection, for tests of the
// client's failure paths.
type refusals struct {
	forward    bool
	serverInfo bool
	// stallForward leaves "tcpip-forward" unanswered, and with it every later request
	// of the connection (replies go in order).
	stallForward bool
}

func (t *Tunnels) Restrict(token string, r refusals) {
	t.mu.Lock()
	defer t.mu.Unlock()
	if tok, ok := t.tokens[token]; ok {
		tok.refusals = r
	}
}

// Tunnels is the registry of tunnel sessions and of the node passwords issued
// by connect requests.
type Tunnels struct {
	mu        sync.Mutex
	byID      map[int64]*TunnelSession
	bySession map[string]*TunnelSession
	tokens    map[string]*nodeToken
	nextID    int64
	latest    *TunnelSession
	lifetimes func() Lifetimes
	stop      chan struct{}
	stopOnce  sync.Once
}

func NewTunnels(lifetimes func() Lifetimes) *Tunnels {
	t := &Tunnels{
		byID: map[int64]*TunnelSession{}, bySession: map[string]*TunnelSession{},
		tokens: map[string]*nodeToken{}, nextID: 1, lifetimes: lifetimes, stop: make(chan struct{}),
	}
	go t.reapIdle()
	return t
}

// tunnelAlreadyActive is the refusal description the client recognises.
const tunnelAlreadyActive = "Tunnel already active"

type conflictError struct{}

func (conflictError) Error() string { return tunnelAlreadyActive }

// claimKeys are what no two live tunnels may share.
func claimKeys(o ConnectOptions) []string {
	var keys []string
	if o.Domain != "" {
		keys = append(keys, "domain:"+strings.ToLower(strings.TrimSuffix(o.Domain, ".")))
	}
	if o.Subdomain != "" {
		keys = append(keys, "subdomain:"+strings.ToLower(o.Subdomain))
	}
	if o.PortOrAlias != "" {
		keys = append(keys, "port:"+strings.ToLower(o.PortOrAlias))
	}
	return keys
}

func sharesKey(a, b []string) bool {
	for _, x := range a {
		for _, y := range b {
			if x == y {
				return true
			}
		}
	}
	return false
}

// live: a client is connected, or holds a node password it may still use.
func (t *Tunnels) liveLocked(ts *TunnelSession, now time.Time) bool {
	if ts.conn != nil {
		return true
	}
	for _, tok := range t.tokens {
		if tok.session == ts && now.Before(tok.expiry) {
			return true
		}
	}
	return false
}

type connectResult struct {
	session *TunnelSession
	token   string
	expiry  time.Time
	resumed bool
}

// Connect resumes the caller's tunnel session when it sends a known
// tunnel_session_id back, or opens a new one; either way it issues a fresh
// single-use node password.
func (t *Tunnels) Connect(user *User, opts ConnectOptions, node *Node) (connectResult, error) {
	t.mu.Lock()
	defer t.mu.Unlock()
	now := time.Now()
	var ts *TunnelSession
	if opts.TunnelSessionID != nil && *opts.TunnelSessionID != "" {
		if s, ok := t.bySession[*opts.TunnelSessionID]; ok && !s.ended && s.User == user {
			ts = s
		}
	}
	keys := claimKeys(opts)
	var idleHolders []*TunnelSession
	for _, other := range t.byID {
		if other == ts || other.ended || !sharesKey(keys, claimKeys(other.options)) {
			continue
		}
		if t.liveLocked(other, now) {
			return connectResult{}, conflictError{}
		}
		idleHolders = append(idleHolders, other)
	}
	// A tunnel that nobody is connected to gives its name up to the new one.
	for _, other := range idleHolders {
		t.endLocked(other)
	}
	resumed := ts != nil
	if ts == nil {
		ln, err := net.Listen("tcp", "127.0.0.1:0")
		if err != nil {
			return connectResult{}, fmt.Errorf("open public listener: %w", err)
		}
		ts = &TunnelSession{
			TunnelID: t.nextID, SessionID: newSessionID(), User: user,
			PublicPort: ln.Addr().(*net.TCPAddr).Port, publicLn: ln,
		}
		t.nextID++
		t.byID[ts.TunnelID] = ts
		t.bySession[ts.SessionID] = ts
		go t.acceptVisitors(ts)
	}
	ts.node = node
	ts.options = opts
	ts.connects++
	ts.idleSince = now
	token := randomToken("nt_")
	expiry := now.Add(time.Duration(t.lifetimes().NodeToken) * time.Second)
	t.tokens[token] = &nodeToken{session: ts, node: node, expiry: expiry}
	return connectResult{session: ts, token: token, expiry: expiry, resumed: resumed}, nil
}

func newSessionID() string {
	b := make([]byte, 12)
	if _, err := rand.Read(b); err != nil {
		panic(fmt.Sprintf("random source failed: %v", err))
	}
	return "ts_" + hex.EncodeToString(b)
}

// Authenticate spends a node password: it is valid once, on the node the
// connect answer named, until it expires.
func (t *Tunnels) Authenticate(node *Node, password string) (*TunnelSession, refusals) {
	t.mu.Lock()
	defer t.mu.Unlock()
	tok, ok := t.tokens[password]
	if !ok || tok.node != node || tok.session.ended {
		return nil, refusals{}
	}
	delete(t.tokens, password)
	if !time.Now().Before(tok.expiry) {
		return nil, refusals{}
	}
	return tok.session, tok.refusals
}

// Attach makes conn the session's connection; an older connection of the same
// session (a client that reconnected before the node noticed) is closed.
func (t *Tunnels) Attach(ts *TunnelSession, conn *nodeConn) bool {
	t.mu.Lock()
	if ts.ended {
		t.mu.Unlock()
		return false
	}
	old := ts.conn
	ts.conn = conn
	t.latest = ts
	t.mu.Unlock()
	if old != nil {
		old.Close()
	}
	return true
}

func (t *Tunnels) Detach(ts *TunnelSession, conn *nodeConn) {
	t.mu.Lock()
	defer t.mu.Unlock()
	if ts.conn == conn {
		ts.conn = nil
		ts.idleSince = time.Now()
	}
}

func (t *Tunnels) conn(ts *TunnelSession) *nodeConn {
	t.mu.Lock()
	defer t.mu.Unlock()
	return ts.conn
}

func (t *Tunnels) setServerInfo(ts *TunnelSession, info ServerInfoRequest) {
	t.mu.Lock()
	defer t.mu.Unlock()
	ts.serverInfo = &info
}

func (t *Tunnels) protocol(ts *TunnelSession) (protocol string, proxyProtocol int) {
	t.mu.Lock()
	defer t.mu.Unlock()
	return ts.options.Protocol, ts.options.ProxyProtocol
}

// Find resolves a tunnel by its numeric id, or "latest" for the session that
// most recently got a node connection.
func (t *Tunnels) Find(ref string) *TunnelSession {
	t.mu.Lock()
	defer t.mu.Unlock()
	if ref == "latest" {
		return t.latest
	}
	var id int64
	if _, err := fmt.Sscanf(ref, "%d", &id); err != nil || fmt.Sprint(id) != ref {
		return nil
	}
	return t.byID[id]
}

// End closes the tunnel: its public listener, its connection and its passwords.
func (t *Tunnels) End(ts *TunnelSession) {
	t.mu.Lock()
	conn := t.endLocked(ts)
	t.mu.Unlock()
	if conn != nil {
		conn.Close()
	}
}

func (t *Tunnels) endLocked(ts *TunnelSession) *nodeConn {
	if ts.ended {
		return nil
	}
	ts.ended = true
	delete(t.byID, ts.TunnelID)
	delete(t.bySession, ts.SessionID)
	for k, tok := range t.tokens {
		if tok.session == ts {
			delete(t.tokens, k)
		}
	}
	if t.latest == ts {
		t.latest = nil
	}
	ts.publicLn.Close()
	conn := ts.conn
	ts.conn = nil
	return conn
}

func (t *Tunnels) reapIdle() {
	tick := time.NewTicker(time.Second)
	defer tick.Stop()
	for {
		select {
		case <-t.stop:
			return
		case <-tick.C:
		}
		t.mu.Lock()
		now := time.Now()
		grace := time.Duration(t.lifetimes().TunnelGrace) * time.Second
		for k, tok := range t.tokens {
			if !now.Before(tok.expiry) {
				delete(t.tokens, k)
			}
		}
		for _, ts := range t.byID {
			if !t.liveLocked(ts, now) && now.Sub(ts.idleSince) > grace {
				log.Printf("Tunnel %d ended after %s without a client", ts.TunnelID, grace)
				t.endLocked(ts)
			}
		}
		t.mu.Unlock()
	}
}

// Close ends every tunnel; used at shutdown.
func (t *Tunnels) Close() {
	t.stopOnce.Do(func() { close(t.stop) })
	t.mu.Lock()
	var conns []*nodeConn
	for _, ts := range t.byID {
		if c := t.endLocked(ts); c != nil {
			conns = append(conns, c)
		}
	}
	t.mu.Unlock()
	for _, c := range conns {
		c.Close()
	}
}

func (t *Tunnels) acceptVisitors(ts *TunnelSession) {
	for {
		visitor, err := ts.publicLn.Accept()
		if err != nil {
			return
		}
		ts.visitors.Add(1)
		conn := t.conn(ts)
		if conn == nil {
			visitor.Close()
			continue
		}
		_, proxyProtocol := t.protocol(ts)
		go conn.forwardVisitor(visitor, proxyProtocol)
	}
}

// TunnelView is how the control API shows a tunnel session.
type TunnelView struct {
	TunnelID        int64              `json:"tunnel_id"`
	TunnelSessionID string             `json:"tunnel_session_id"`
	UserID          int64              `json:"user_id"`
	Node            int64              `json:"node"`
	Name            string             `json:"name"`
	Protocol        string             `json:"protocol"`
	ProtocolHandler string             `json:"protocol_handler"`
	ProxyProtocol   int                `json:"proxy_protocol"`
	Subdomain       string             `json:"subdomain"`
	Domain          string             `json:"domain"`
	PortOrAlias     string             `json:"port_or_alias"`
	PublicPort      int                `json:"public_port"`
	PublicURL       string             `json:"public_url"`
	Connected       bool               `json:"connected"`
	Forwarding      bool               `json:"forwarding"`
	Connects        int                `json:"connects"`
	Keepalives      int64              `json:"keepalives"`
	Visitors        int64              `json:"visitors"`
	ServerInfo      *ServerInfoRequest `json:"server_info"`
}

func (t *Tunnels) Views() []TunnelView {
	t.mu.Lock()
	defer t.mu.Unlock()
	out := []TunnelView{}
	for _, ts := range t.byID {
		o := ts.options
		v := TunnelView{
			TunnelID: ts.TunnelID, TunnelSessionID: ts.SessionID, UserID: ts.User.ID, Node: ts.node.ID,
			Name: o.Name, Protocol: o.Protocol, ProtocolHandler: o.ProtocolHandler, ProxyProtocol: o.ProxyProtocol,
			Subdomain: o.Subdomain, Domain: o.Domain, PortOrAlias: o.PortOrAlias, PublicPort: ts.PublicPort,
			PublicURL: ts.publicURL(o.Protocol), Connected: ts.conn != nil, Connects: ts.connects,
			Visitors: ts.visitors.Load(), ServerInfo: ts.serverInfo,
		}
		if ts.conn != nil {
			v.Forwarding = ts.conn.forwarding()
			v.Keepalives = ts.conn.keepalives.Load()
		}
		out = append(out, v)
	}
	sort.Slice(out, func(i, j int) bool { return out[i].TunnelID < out[j].TunnelID })
	return out
}
