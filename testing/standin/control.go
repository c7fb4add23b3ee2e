package main

import (
	"bytes"
	"encoding/json"
	"fmt"
	"io"
	"net"
	"net/http"
	"strconv"
	"strings"
	"time"
)

// The control API lets tests steer the stand-in and read what it received.
// It answers only loopback peers; every answer is JSON.

// attachWait is how long a tunnel action waits for a client to be connected.
const attachWait = 5 * time.Second

type controlError struct {
	Error string `json:"error"`
}

func controlFail(w http.ResponseWriter, status int, format string, args ...interface{}) {
	writeJSON(w, status, controlError{Error: fmt.Sprintf(format, args...)})
}

// decodeControl reads an optional JSON body strictly: a misspelt key is an error.
func decodeControl(r *http.Request, v interface{}) error {
	body, err := io.ReadAll(http.MaxBytesReader(nil, r.Body, maxBody))
	if err != nil {
		return err
	}
	if len(bytes.TrimSpace(body)) == 0 {
		return nil
	}
	dec := json.NewDecoder(bytes.NewReader(body))
	dec.DisallowUnknownFields()
	return dec.Decode(v)
}

func isLoopbackPeer(r *http.Request) bool {
	host, _, err := net.SplitHostPort(r.RemoteAddr)
	if err != nil {
		return false
	}
	ip := net.ParseIP(host)
	return ip != nil && ip.IsLoopback()
}

type NodeView struct {
	ID          int64         `json:"id"`
	Location    string        `json:"location"`
	Address     string        `json:"address"`
	Up          bool          `json:"up"`
	Silent      bool          `json:"silent"`
	Connections int           `json:"connections"`
	HostKeys    []NodeHostKey `json:"host_keys"`
}

type UserView struct {
	UserCli
	APIKeyCount int `json:"api_key_count"`
}

type StateView struct {
	BaseURL       string             `json:"base_url"`
	Users         []UserView         `json:"users"`
	Nodes         []NodeView         `json:"nodes"`
	Tunnels       []TunnelView       `json:"tunnels"`
	LoginSessions []LoginSessionView `json:"login_sessions"`
	Revocations   []Revocation       `json:"revocations"`
	Counters      map[string]int     `json:"counters"`
	Portal        PortalSettings     `json:"portal"`
	Lifetimes     Lifetimes          `json:"lifetimes"`
	DNSAddress    string             `json:"dns_address,omitempty"`
}

func (s *Service) state() StateView {
	v := StateView{
		BaseURL: s.baseURL, Tunnels: s.tunnels.Views(), LoginSessions: s.accounts.SessionViews(),
		Revocations: s.accounts.Revocations(), Counters: s.counterSnapshot(), Portal: s.portalSettings(),
		Lifetimes: s.accounts.Lifetimes(),
	}
	if s.dns != nil {
		v.DNSAddress = s.dns.Addr()
		v.Counters["dns_queries"] = s.dns.Queries()
	}
	for _, u := range s.accounts.Users() {
		v.Users = append(v.Users, UserView{UserCli: u.UserCli, APIKeyCount: len(u.APIKeys)})
	}
	for _, n := range s.nodes {
		n.mu.Lock()
		silent := n.silent
		n.mu.Unlock()
		v.Nodes = append(v.Nodes, NodeView{
			ID: n.ID, Location: n.Location, Address: n.Addr(), Up: n.IsUp(), Silent: silent,
			Connections: n.Connections(), HostKeys: n.HostKeys,
		})
	}
	return v
}

func (s *Service) handleControl(w http.ResponseWriter, r *http.Request) {
	if !isLoopbackPeer(r) {
		controlFail(w, http.StatusForbidden, "the control API answers loopback peers only")
		return
	}
	parts := strings.Split(strings.Trim(strings.TrimPrefix(r.URL.Path, "/control"), "/"), "/")
	route := r.Method + " " + parts[0]
	switch {
	case route == "GET state" && len(parts) == 1:
		writeJSON(w, http.StatusOK, s.state())
	case route == "GET requests" && len(parts) == 1:
		writeJSON(w, http.StatusOK, s.recorded(normalisePath(r.URL.Query().Get("path"))))
	case route == "GET connects" && len(parts) == 2 && parts[1] == "last":
		list := s.recorded("v1/connect")
		if len(list) == 0 {
			controlFail(w, http.StatusNotFound, "no connect request received yet")
			return
		}
		writeJSON(w, http.StatusOK, list[len(list)-1])
	case route == "POST fail" && len(parts) == 1:
		var f injectedFailure
		if err := decodeControl(r, &f); err != nil {
			controlFail(w, http.StatusBadRequest, "%v", err)
			return
		}
		if err := s.addFailure(&f); err != nil {
			controlFail(w, http.StatusBadRequest, "%v", err)
			return
		}
		writeJSON(w, http.StatusOK, f)
	case route == "DELETE fail" && len(parts) == 1:
		s.clearFailures()
		writeJSON(w, http.StatusOK, struct{}{})
	case route == "POST connect" && len(parts) == 2 && parts[1] == "next":
		var t connectTweak
		if err := decodeControl(r, &t); err != nil {
			controlFail(w, http.StatusBadRequest, "%v", err)
			return
		}
		if err := s.addTweak(&t); err != nil {
			controlFail(w, http.StatusBadRequest, "%v", err)
			return
		}
		writeJSON(w, http.StatusOK, t)
	case route == "POST portal" && len(parts) == 1:
		s.controlPortal(w, r)
	case route == "POST settings" && len(parts) == 1:
		s.controlSettings(w, r)
	case route == "POST lifetimes" && len(parts) == 1:
		l := s.accounts.Lifetimes()
		if err := decodeControl(r, &l); err != nil {
			controlFail(w, http.StatusBadRequest, "%v", err)
			return
		}
		if l.AccessToken < 0 || l.RefreshToken < 0 || l.NodeToken < 0 || l.AuthCode < 0 || l.TunnelGrace < 0 {
			controlFail(w, http.StatusBadRequest, "lifetimes cannot be negative")
			return
		}
		s.accounts.SetLifetimes(l)
		writeJSON(w, http.StatusOK, l)
	case route == "POST login-sessions" && len(parts) == 3:
		s.controlLoginSession(w, r, parts[1], parts[2])
	case route == "POST tunnels" && len(parts) == 3:
		s.controlTunnel(w, r, parts[1], parts[2])
	case route == "POST ips" && len(parts) == 1:
		s.controlIPs(w, r)
	case route == "DELETE ips" && len(parts) == 1:
		s.mu.Lock()
		s.ingressCells, s.ipNodes = s.seedIngressCells, nil
		s.mu.Unlock()
		writeJSON(w, http.StatusOK, struct{}{})
	case route == "POST dns" && len(parts) == 1:
		s.controlDNS(w, r)
	case route == "POST nodes" && len(parts) == 3:
		s.controlNode(w, r, parts[1], parts[2])
	default:
		controlFail(w, http.StatusNotFound, "no control endpoint %s %s", r.Method, r.URL.Path)
	}
}

func (s *Service) controlPortal(w http.ResponseWriter, r *http.Request) {
	p := s.portalSettings()
	if err := decodeControl(r, &p); err != nil {
		controlFail(w, http.StatusBadRequest, "%v", err)
		return
	}
	if err := checkDecision(p.Decision); err != nil {
		controlFail(w, http.StatusBadRequest, "%v", err)
		return
	}
	if p.UserID != 0 && s.accounts.UserByID(p.UserID) == nil {
		controlFail(w, http.StatusBadRequest, "no user %d", p.UserID)
		return
	}
	s.mu.Lock()
	s.portal = p
	s.mu.Unlock()
	writeJSON(w, http.StatusOK, p)
}

// controlSettings merges the given keys into the client and system settings.
func (s *Service) controlSettings(w http.ResponseWriter, r *http.Request) {
	s.mu.Lock()
	defer s.mu.Unlock()
	patch := struct {
		Client *ClientSettings `json:"client"`
		System *SystemSettings `json:"system"`
		Banner *string         `json:"banner"`
	}{Client: &s.clientSettings, System: &s.systemSettings, Banner: &s.banner}
	client, system, banner := s.clientSettings, s.systemSettings, s.banner
	if err := decodeControl(r, &patch); err != nil {
		s.clientSettings, s.systemSettings, s.banner = client, system, banner
		controlFail(w, http.StatusBadRequest, "%v", err)
		return
	}
	writeJSON(w, http.StatusOK, map[string]interface{}{"client": s.clientSettings, "system": s.systemSettings, "banner": s.banner})
}

func (s *Service) controlLoginSession(w http.ResponseWriter, r *http.Request, ref, action string) {
	id, err := strconv.ParseInt(ref, 10, 64)
	if err != nil {
		controlFail(w, http.StatusBadRequest, "login session id must be a number")
		return
	}
	switch action {
	case "revoke":
		var body struct {
			KeepAccess bool `json:"keep_access"`
		}
		if err := decodeControl(r, &body); err != nil {
			controlFail(w, http.StatusBadRequest, "%v", err)
			return
		}
		err = s.accounts.RevokeSession(id, body.KeepAccess)
	case "expire-access":
		err = s.accounts.ExpireAccess(id)
	default:
		controlFail(w, http.StatusNotFound, "unknown action %q", action)
		return
	}
	if err != nil {
		controlFail(w, http.StatusNotFound, "%v", err)
		return
	}
	writeJSON(w, http.StatusOK, struct{}{})
}

// requestResult is what the client answered to a global request.
type requestResult struct {
	Replied bool   `json:"replied"`
	OK      bool   `json:"ok"`
	Payload string `json:"payload"`
	Closed  bool   `json:"closed"`
}

func (s *Service) controlTunnel(w http.ResponseWriter, r *http.Request, ref, action string) {
	// A client that has just finished its handshake may not be attached yet:
	// give it a moment rather than make every test poll.
	var ts *TunnelSession
	var conn *nodeConn
	for deadline := time.Now().Add(attachWait); ; time.Sleep(20 * time.Millisecond) {
		if ts = s.tunnels.Find(ref); ts != nil {
			if conn = s.tunnels.conn(ts); conn != nil || action == "end" {
				break
			}
		}
		if time.Now().After(deadline) {
			break
		}
	}
	if ts == nil {
		controlFail(w, http.StatusNotFound, "no tunnel %q", ref)
		return
	}
	if action == "end" {
		s.tunnels.End(ts)
		writeJSON(w, http.StatusOK, struct{}{})
		return
	}
	if conn == nil {
		controlFail(w, http.StatusConflict, "tunnel %d has no client connected", ts.TunnelID)
		return
	}
	switch action {
	case "terminate":
		body := struct {
			Reason    string  `json:"reason"`
			Raw       *string `json:"raw"`
			WantReply *bool   `json:"want_reply"`
			Close     *bool   `json:"close"`
		}{}
		if err := decodeControl(r, &body); err != nil {
			controlFail(w, http.StatusBadRequest, "%v", err)
			return
		}
		payload, _ := json.Marshal(TunnelTerminatePayload{Reason: body.Reason})
		if body.Raw != nil {
			payload = []byte(*body.Raw)
		}
		res, err := sendGlobal(conn, requestTerminate, body.WantReply, payload)
		if err != nil {
			controlFail(w, http.StatusBadGateway, "send %s: %v", requestTerminate, err)
			return
		}
		s.count("terminate_requests")
		if body.Close == nil || *body.Close {
			conn.Close()
			res.Closed = true
		}
		writeJSON(w, http.StatusOK, res)
	case "expiring":
		body := struct {
			ExpiresIn int64   `json:"expires_in"`
			Raw       *string `json:"raw"`
			WantReply *bool   `json:"want_reply"`
		}{}
		if err := decodeControl(r, &body); err != nil {
			controlFail(w, http.StatusBadRequest, "%v", err)
			return
		}
		payload, _ := json.Marshal(SessionExpiringPayload{ExpiresIn: body.ExpiresIn})
		if body.Raw != nil {
			payload = []byte(*body.Raw)
		}
		res, err := sendGlobal(conn, requestExpiring, body.WantReply, payload)
		if err != nil {
			controlFail(w, http.StatusBadGateway, "send %s: %v", requestExpiring, err)
			return
		}
		s.count("expiring_requests")
		writeJSON(w, http.StatusOK, res)
	case "request":
		body := struct {
			Type      string `json:"type"`
			Payload   string `json:"payload"`
			WantReply *bool  `json:"want_reply"`
		}{}
		if err := decodeControl(r, &body); err != nil || body.Type == "" {
			controlFail(w, http.StatusBadRequest, "a request type is required (%v)", err)
			return
		}
		res, err := sendGlobal(conn, body.Type, body.WantReply, []byte(body.Payload))
		if err != nil {
			controlFail(w, http.StatusBadGateway, "send %s: %v", body.Type, err)
			return
		}
		writeJSON(w, http.StatusOK, res)
	case "audit":
		body := struct {
			Events []struct {
				Type  string          `json:"type"`
				Event json.RawMessage `json:"event"`
				Raw   *string         `json:"raw"`
			} `json:"events"`
		}{}
		if err := decodeControl(r, &body); err != nil {
			controlFail(w, http.StatusBadRequest, "%v", err)
			return
		}
		var msgs []auditMessage
		for i, e := range body.Events {
			if e.Type == "" {
				controlFail(w, http.StatusBadRequest, "event %d has no type", i)
				return
			}
			payload := []byte(e.Event)
			if e.Raw != nil {
				payload = []byte(*e.Raw)
			}
			msgs = append(msgs, auditMessage{Type: e.Type, Payload: payload})
		}
		if err := conn.SendAudit(msgs); err != nil {
			controlFail(w, http.StatusConflict, "audit channel: %v", err)
			return
		}
		s.mu.Lock()
		s.counters["audit_events"] += len(msgs)
		s.mu.Unlock()
		writeJSON(w, http.StatusOK, map[string]int{"sent": len(msgs)})
	case "drop":
		conn.Close()
		writeJSON(w, http.StatusOK, struct{}{})
	default:
		controlFail(w, http.StatusNotFound, "unknown action %q", action)
	}
}

// sendGlobal sends a global request (reply wanted unless told otherwise) and
// gives up waiting for the reply after 10 s.
func sendGlobal(conn *nodeConn, name string, wantReply *bool, payload []byte) (requestResult, error) {
	want := wantReply == nil || *wantReply
	type reply struct {
		ok      bool
		payload []byte
		err     error
	}
	done := make(chan reply, 1)
	go func() {
		ok, p, err := conn.SendRequest(name, want, payload)
		done <- reply{ok, p, err}
	}()
	select {
	case rep := <-done:
		if rep.err != nil {
			return requestResult{}, rep.err
		}
		return requestResult{Replied: want, OK: rep.ok, Payload: string(rep.payload)}, nil
	case <-time.After(10 * time.Second):
		return requestResult{}, fmt.Errorf("no reply within 10s")
	}
}

func (s *Service) controlNode(w http.ResponseWriter, r *http.Request, ref, action string) {
	n := s.node(ref)
	if n == nil {
		controlFail(w, http.StatusNotFound, "no node %q", ref)
		return
	}
	switch action {
	case "drop":
		writeJSON(w, http.StatusOK, map[string]int{"dropped": n.Drop()})
	case "silence":
		body := struct {
			Silent *bool `json:"silent"`
		}{}
		if err := decodeControl(r, &body); err != nil {
			controlFail(w, http.StatusBadRequest, "%v", err)
			return
		}
		silent := body.Silent == nil || *body.Silent
		n.SetSilent(silent)
		writeJSON(w, http.StatusOK, map[string]bool{"silent": silent})
	case "refuse-keepalives":
		body := struct {
			Refuse *bool `json:"refuse"`
		}{}
		if err := decodeControl(r, &body); err != nil {
			controlFail(w, http.StatusBadRequest, "%v", err)
			return
		}
		refuse := body.Refuse == nil || *body.Refuse
		n.SetRefuseKeepalives(refuse)
		writeJSON(w, http.StatusOK, map[string]bool{"refuse": refuse})
	case "down":
		n.Down()
		writeJSON(w, http.StatusOK, map[string]bool{"up": false})
	case "up":
		if err := n.Up(); err != nil {
			controlFail(w, http.StatusConflict, "%v", err)
			return
		}
		writeJSON(w, http.StatusOK, map[string]bool{"up": true})
	default:
		controlFail(w, http.StatusNotFound, "unknown action %q", action)
	}
}

// controlIPs changes what GET v1/system/ips lists: the ingress cells, and nodes in place
// of the real ones (addresses need not be reachable, or even valid).
func (s *Service) controlIPs(w http.ResponseWriter, r *http.Request) {
	var body struct {
		IngressCells *[]SystemIPsIngressCell `json:"ingress_cells"`
		Nodes        *[]SystemIPsNode        `json:"nodes"`
	}
	if err := decodeControl(r, &body); err != nil {
		controlFail(w, http.StatusBadRequest, "%v", err)
		return
	}
	s.mu.Lock()
	if body.IngressCells != nil {
		s.ingressCells = append([]SystemIPsIngressCell{}, (*body.IngressCells)...)
	}
	if body.Nodes != nil {
		nodes := append([]SystemIPsNode{}, (*body.Nodes)...)
		s.ipNodes = &nodes
	}
	s.mu.Unlock()
	writeJSON(w, http.StatusOK, struct{}{})
}

// controlDNS replaces the records of the DNS responder.
func (s *Service) controlDNS(w http.ResponseWriter, r *http.Request) {
	if s.dns == nil {
		controlFail(w, http.StatusConflict, "the DNS responder is off (start with --dns)")
		return
	}
	var body struct {
		Records []DNSRecord `json:"records"`
	}
	if err := decodeControl(r, &body); err != nil {
		controlFail(w, http.StatusBadRequest, "%v", err)
		return
	}
	if err := s.dns.SetRecords(body.Records); err != nil {
		controlFail(w, http.StatusBadRequest, "%v", err)
		return
	}
	writeJSON(w, http.StatusOK, map[string]interface{}{"address": s.dns.Addr(), "records": len(body.Records)})
}
