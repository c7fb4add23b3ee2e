package main

import (
	"crypto/ecdsa"
	"crypto/ed25519"
	"crypto/elliptic"
	"crypto/rand"
	"crypto/rsa"
	"encoding/json"
	"errors"
	"fmt"
	"io"
	"log"
	"net"
	"strings"
	"sync"
	"sync/atomic"
	"syscall"
	"time"

	"golang.org/x/crypto/ssh"
)

const (
	nodeUser           = "vorn"
	handshakeTimeout   = 10 * time.Second
	requestKeepalive   = "keepalive@vorn"
	requestServerInfo  = "server-info"
	requestTerminate   = "tunnel-terminate@vorn"
	requestExpiring    = "session-expiring@vorn"
	channelAudit       = "audit"
	channelForwarded   = "forwarded-tcpip"
	requestForward     = "tcpip-forward"
	requestStopForward = "cancel-tcpip-forward"
)

// newHostKey makes a fresh host key of one of the types the client verifies.
func newHostKey(kind string) (ssh.Signer, error) {
	var key interface{}
	var err error
	switch kind {
	case "ed25519":
		_, key, err = ed25519.GenerateKey(rand.Reader)
	case "ecdsa":
		key, err = ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
	case "rsa":
		key, err = rsa.GenerateKey(rand.Reader, 2048)
	default:
		return nil, fmt.Errorf("unknown host key type %q (want ed25519, ecdsa or rsa)", kind)
	}
	if err != nil {
		return nil, err
	}
	return ssh.NewSignerFromKey(key)
}

func authorizedKey(k ssh.PublicKey) string {
	return strings.TrimSpace(string(ssh.MarshalAuthorizedKey(k)))
}

// Node is one SSH node on its own loopback port. It accepts the user "vorn"
// with a password from a connect answer and serves that tunnel's forwarding.
type Node struct {
	ID       int64
	Location string
	HostKeys []NodeHostKey
	tunnels  *Tunnels
	config   *ssh.ServerConfig

	mu   sync.Mutex
	addr string
	ln   net.Listener
	// held keeps the port of a node that is down (-1 when none is held).
	held   int
	conns  map[*nodeConn]struct{}
	silent bool
	// refuseKeepalives answers keepalives with failure: alive, but saying no.
	refuseKeepalives bool

	keepalives   atomic.Int64
	authFailures atomic.Int64
	connections  atomic.Int64
}

func NewNode(id int64, location string, keyTypes []string, tunnels *Tunnels) (*Node, error) {
	n := &Node{ID: id, Location: location, tunnels: tunnels, conns: map[*nodeConn]struct{}{}, held: -1}
	n.config = &ssh.ServerConfig{
		ServerVersion: "SSH-2.0-vorn-node",
		PasswordCallback: func(meta ssh.ConnMetadata, password []byte) (*ssh.Permissions, error) {
			if meta.User() != nodeUser {
				n.authFailures.Add(1)
				return nil, errors.New("unknown user")
			}
			ts, refuse := tunnels.Authenticate(n, string(password))
			if ts == nil {
				n.authFailures.Add(1)
				return nil, errors.New("invalid or expired token")
			}
			ext := map[string]string{"tunnel_session": ts.SessionID}
			if refuse.forward {
				ext["refuse_forward"] = "yes"
			}
			if refuse.serverInfo {
				ext["refuse_server_info"] = "yes"
			}
			if refuse.stallForward {
				ext["stall_forward"] = "yes"
			}
			return &ssh.Permissions{Extensions: ext}, nil
		},
	}
	created := time.Now().UTC()
	for i, kind := range keyTypes {
		signer, err := newHostKey(kind)
		if err != nil {
			return nil, err
		}
		n.config.AddHostKey(signer)
		n.HostKeys = append(n.HostKeys, NodeHostKey{
			ID: id*100 + int64(i) + 1, NodeID: id, Algorithm: signer.PublicKey().Type(),
			Key: authorizedKey(signer.PublicKey()), CreatedAt: created,
		})
	}
	return n, nil
}

func (n *Node) Addr() string {
	n.mu.Lock()
	defer n.mu.Unlock()
	return n.addr
}

// Up starts listening: on a free loopback port the first time, on the same
// port after Down.
func (n *Node) Up() error {
	n.mu.Lock()
	defer n.mu.Unlock()
	if n.ln != nil {
		return nil
	}
	var ln net.Listener
	var err error
	if n.addr == "" {
		ln, err = listenNodeFirst()
	} else {
		if n.held >= 0 {
			syscall.Close(n.held)
			n.held = -1
		}
		ln, err = listenNodeAgain(n.addr)
	}
	if err != nil {
		return fmt.Errorf("node %d: listen: %w", n.ID, err)
	}
	n.ln = ln
	n.addr = ln.Addr().String()
	go n.serve(ln)
	return nil
}

// Down stops listening and drops every connection, as a node that went away.
func (n *Node) Down() {
	n.mu.Lock()
	ln := n.ln
	n.ln = nil
	if ln != nil {
		ln.Close()
		n.held = holdPort(n.addr)
	}
	n.mu.Unlock()
	n.Drop()
}

func (n *Node) IsUp() bool {
	n.mu.Lock()
	defer n.mu.Unlock()
	return n.ln != nil
}

// Drop closes every SSH connection of the node without a word.
func (n *Node) Drop() int {
	n.mu.Lock()
	conns := make([]*nodeConn, 0, len(n.conns))
	for c := range n.conns {
		conns = append(conns, c)
	}
	n.mu.Unlock()
	for _, c := range conns {
		c.Close()
	}
	return len(conns)
}

// SetSilent makes the node stop (or resume) answering keepalives. Requests
// held while silent are answered in order when it resumes.
func (n *Node) SetSilent(silent bool) {
	n.mu.Lock()
	n.silent = silent
	conns := make([]*nodeConn, 0, len(n.conns))
	for c := range n.conns {
		conns = append(conns, c)
	}
	n.mu.Unlock()
	if !silent {
		for _, c := range conns {
			c.flushHeld()
		}
	}
}

// SetRefuseKeepalives makes the node answer keepalives with failure (or success again).
func (n *Node) SetRefuseKeepalives(refuse bool) {
	n.mu.Lock()
	defer n.mu.Unlock()
	n.refuseKeepalives = refuse
}

func (n *Node) refusesKeepalives() bool {
	n.mu.Lock()
	defer n.mu.Unlock()
	return n.refuseKeepalives
}

func (n *Node) isSilent() bool {
	n.mu.Lock()
	defer n.mu.Unlock()
	return n.silent
}

func (n *Node) Connections() int {
	n.mu.Lock()
	defer n.mu.Unlock()
	return len(n.conns)
}

func (n *Node) serve(ln net.Listener) {
	for {
		c, err := ln.Accept()
		if err != nil {
			return
		}
		go n.handle(c)
	}
}

func (n *Node) handle(c net.Conn) {
	c.SetDeadline(time.Now().Add(handshakeTimeout))
	sconn, chans, reqs, err := ssh.NewServerConn(c, n.config)
	if err != nil {
		c.Close()
		return
	}
	c.SetDeadline(time.Time{})
	n.connections.Add(1)
	ext := sconn.Permissions.Extensions
	ts := n.tunnels.bySessionID(ext["tunnel_session"])
	nc := &nodeConn{node: n, sconn: sconn, session: ts,
		refuse: refusals{forward: ext["refuse_forward"] != "", serverInfo: ext["refuse_server_info"] != "",
			stallForward: ext["stall_forward"] != ""}}
	n.mu.Lock()
	accepting := n.ln != nil
	if accepting {
		n.conns[nc] = struct{}{}
	}
	n.mu.Unlock()
	if !accepting || ts == nil || !n.tunnels.Attach(ts, nc) {
		sconn.Close()
		n.untrack(nc)
		go ssh.DiscardRequests(reqs)
		for range chans {
		}
		return
	}
	log.Printf("Node %d: tunnel %d connected from %s", n.ID, ts.TunnelID, c.RemoteAddr())
	go func() {
		for ch := range chans {
			ch.Reject(ssh.Prohibited, "this node opens no "+ch.ChannelType()+" channels for clients")
		}
	}()
	nc.serveRequests(reqs)
	n.tunnels.Detach(ts, nc)
	n.untrack(nc)
	log.Printf("Node %d: tunnel %d disconnected", n.ID, ts.TunnelID)
}

func (n *Node) untrack(nc *nodeConn) {
	n.mu.Lock()
	defer n.mu.Unlock()
	delete(n.conns, nc)
}

func (t *Tunnels) bySessionID(id string) *TunnelSession {
	t.mu.Lock()
	defer t.mu.Unlock()
	return t.bySession[id]
}

type forwardSpec struct {
	addr string
	port uint32
}

// nodeConn is one client's SSH connection to a node.
type nodeConn struct {
	node       *Node
	sconn      *ssh.ServerConn
	session    *TunnelSession
	refuse     refusals
	keepalives atomic.Int64

	// answerMu keeps replies to global requests in arrival order, also across
	// requests held while the node is silent.
	answerMu sync.Mutex
	held     []*ssh.Request
	stalled  bool // a forwarding request that is never answered holds everything after it

	stateMu sync.Mutex
	forward *forwardSpec
}

func (nc *nodeConn) Close() error { return nc.sconn.Close() }

func (nc *nodeConn) forwarding() bool {
	nc.stateMu.Lock()
	defer nc.stateMu.Unlock()
	return nc.forward != nil
}

func (nc *nodeConn) serveRequests(reqs <-chan *ssh.Request) {
	for req := range reqs {
		if req.Type == requestKeepalive {
			nc.keepalives.Add(1)
			nc.node.keepalives.Add(1)
		}
		nc.answerMu.Lock()
		if req.Type == requestForward && nc.refuse.stallForward {
			nc.stalled = true
		}
		if nc.stalled || len(nc.held) > 0 || (req.Type == requestKeepalive && nc.node.isSilent()) {
			nc.held = append(nc.held, req)
		} else {
			nc.answer(req)
		}
		nc.answerMu.Unlock()
	}
}

func (nc *nodeConn) flushHeld() {
	nc.answerMu.Lock()
	defer nc.answerMu.Unlock()
	if nc.stalled {
		return
	}
	for _, req := range nc.held {
		nc.answer(req)
	}
	nc.held = nil
}

func (nc *nodeConn) answer(req *ssh.Request) {
	ok, payload := nc.handleGlobal(req)
	if req.WantReply {
		req.Reply(ok, payload)
	}
}

func (nc *nodeConn) handleGlobal(req *ssh.Request) (bool, []byte) {
	ts := nc.session
	switch req.Type {
	case requestKeepalive:
		return !nc.node.refusesKeepalives(), nil
	case requestForward:
		var m struct {
			Addr string
			Port uint32
		}
		if err := ssh.Unmarshal(req.Payload, &m); err != nil {
			return false, nil
		}
		port := uint32(ts.PublicPort)
		if nc.refuse.forward || (m.Port != 0 && m.Port != port) {
			return false, nil
		}
		nc.stateMu.Lock()
		defer nc.stateMu.Unlock()
		if nc.forward != nil {
			return false, nil
		}
		nc.forward = &forwardSpec{addr: m.Addr, port: port}
		if m.Port == 0 {
			return true, ssh.Marshal(struct{ Port uint32 }{port})
		}
		return true, nil
	case requestStopForward:
		nc.stateMu.Lock()
		defer nc.stateMu.Unlock()
		ok := nc.forward != nil
		nc.forward = nil
		return ok, nil
	case requestServerInfo:
		var info ServerInfoRequest
		if err := json.Unmarshal(req.Payload, &info); err != nil {
			return false, nil
		}
		nc.node.tunnels.setServerInfo(ts, info)
		if nc.refuse.serverInfo {
			return false, nil
		}
		protocol, _ := nc.node.tunnels.protocol(ts)
		answer, _ := json.Marshal(ServerInfoResponse{HostURL: ts.publicURL(protocol)})
		return true, answer
	default:
		return false, nil
	}
}

// SendRequest sends a global request to the client and waits for its reply
// when one is wanted.
func (nc *nodeConn) SendRequest(name string, wantReply bool, payload []byte) (bool, []byte, error) {
	return nc.sconn.SendRequest(name, wantReply, payload)
}

// auditMessage is one request on an audit channel: its type is the event name.
type auditMessage struct {
	Type    string
	Payload []byte
}

// SendAudit opens an audit channel, sends the events as channel requests and
// closes the channel.
func (nc *nodeConn) SendAudit(events []auditMessage) error {
	ch, reqs, err := nc.sconn.OpenChannel(channelAudit, nil)
	if err != nil {
		return err
	}
	go ssh.DiscardRequests(reqs)
	defer ch.Close()
	for _, e := range events {
		if _, err := ch.SendRequest(e.Type, false, e.Payload); err != nil {
			return err
		}
	}
	return nil
}

// forwardVisitor carries one visitor connection of the public port to the
// client as a forwarded-tcpip channel, with a PROXY header first when the
// tunnel asked for one.
func (nc *nodeConn) forwardVisitor(visitor net.Conn, proxyProtocol int) {
	nc.stateMu.Lock()
	fw := nc.forward
	nc.stateMu.Unlock()
	if fw == nil {
		visitor.Close()
		return
	}
	origin := visitor.RemoteAddr().(*net.TCPAddr)
	payload := ssh.Marshal(struct {
		Addr       string
		Port       uint32
		OriginAddr string
		OriginPort uint32
	}{fw.addr, fw.port, origin.IP.String(), uint32(origin.Port)})
	ch, reqs, err := nc.sconn.OpenChannel(channelForwarded, payload)
	if err != nil {
		visitor.Close()
		return
	}
	go ssh.DiscardRequests(reqs)
	if proxyProtocol > 0 {
		version := 1
		if proxyProtocol >= 2 {
			version = 2
		}
		header, err := proxyHeader(version, visitor.RemoteAddr(), visitor.LocalAddr())
		if err == nil {
			_, err = ch.Write(header)
		}
		if err != nil {
			log.Printf("Node %d: PROXY header not sent: %v", nc.node.ID, err)
			ch.Close()
			visitor.Close()
			return
		}
	}
	pipe(visitor, ch)
}

// pipe copies both ways and passes each end of stream on as a half-close. A
// visitor that keeps its side open after the client has finished is cut off
// after a short wait.
func pipe(visitor net.Conn, ch ssh.Channel) {
	toClient := make(chan struct{})
	toVisitor := make(chan struct{})
	go func() {
		io.Copy(ch, visitor)
		ch.CloseWrite()
		close(toClient)
	}()
	go func() {
		io.Copy(visitor, ch)
		if tc, ok := visitor.(*net.TCPConn); ok {
			tc.CloseWrite()
		}
		close(toVisitor)
	}()
	select {
	case <-toVisitor:
		select {
		case <-toClient:
		case <-time.After(5 * time.Second):
		}
	case <-toClient:
		<-toVisitor
	}
	ch.Close()
	visitor.Close()
}
