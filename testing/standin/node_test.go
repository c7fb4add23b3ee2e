package main

import (
	"bufio"
	"bytes"
	"encoding/binary"
	"encoding/json"
	"fmt"
	"io"
	"net"
	"net/http"
	"strings"
	"testing"
	"time"

	"golang.org/x/crypto/ssh"
)

// tunnelClient is a minimal client of a node built on x/crypto/ssh, the way
// the desktop uses one: password from the connect answer, host keys from it
// too, and the node's own global requests taken aside.
type tunnelClient struct {
	*ssh.Client
	nodeRequests <-chan *ssh.Request
}

func dialNode(t *testing.T, c Connect, user string) (*tunnelClient, error) {
	t.Helper()
	var keys []ssh.PublicKey
	for _, hk := range c.HostKeys {
		k, _, _, _, err := ssh.ParseAuthorizedKey([]byte(hk.Key))
		if err != nil {
			t.Fatalf("host key %q: %v", hk.Key, err)
		}
		keys = append(keys, k)
	}
	config := &ssh.ClientConfig{
		User: user, Auth: []ssh.AuthMethod{ssh.Password(c.Token)}, Timeout: 10 * time.Second,
		HostKeyCallback: func(host string, _ net.Addr, key ssh.PublicKey) error {
			for _, k := range keys {
				if bytes.Equal(k.Marshal(), key.Marshal()) {
					return nil
				}
			}
			return fmt.Errorf("host key verification failed for host %s", host)
		},
	}
	conn, err := net.DialTimeout("tcp", c.Address, 10*time.Second)
	if err != nil {
		return nil, err
	}
	sc, chans, reqs, err := ssh.NewClientConn(conn, c.Address, config)
	if err != nil {
		conn.Close()
		return nil, err
	}
	nodeRequests := make(chan *ssh.Request, 16)
	library := make(chan *ssh.Request, 16)
	go func() {
		for r := range reqs {
			if r.Type == requestTerminate || r.Type == requestExpiring {
				nodeRequests <- r
			} else {
				library <- r
			}
		}
		close(library)
		close(nodeRequests)
	}()
	tc := &tunnelClient{Client: ssh.NewClient(sc, chans, library), nodeRequests: nodeRequests}
	t.Cleanup(func() { tc.Close() })
	return tc, nil
}

func mustDial(t *testing.T, c Connect) *tunnelClient {
	t.Helper()
	tc, err := dialNode(t, c, nodeUser)
	if err != nil {
		t.Fatalf("dial node: %v", err)
	}
	return tc
}

func mustConnect(t *testing.T, s *standin, opts map[string]interface{}) Connect {
	t.Helper()
	c, a := s.connect("key", opts)
	if a.status != http.StatusOK {
		t.Fatalf("connect: %d %s", a.status, a.body)
	}
	return c
}

func publicAddr(c Connect) string {
	return strings.TrimPrefix(strings.TrimPrefix(c.PublicURL, "tcp://"), "http://")
}

// readProxyHeader takes a PROXY header of the given version off r and returns
// source and destination as "ip:port".
func readProxyHeader(t *testing.T, r *bufio.Reader, version int) (string, string) {
	t.Helper()
	if version == 1 {
		line, err := r.ReadString('\n')
		if err != nil {
			t.Fatal(err)
		}
		var family, src, dst string
		var sport, dport int
		if _, err := fmt.Sscanf(line, "PROXY %s %s %s %d %d\r\n", &family, &src, &dst, &sport, &dport); err != nil || family != "TCP4" {
			t.Fatalf("version 1 header %q: %v", line, err)
		}
		return fmt.Sprintf("%s:%d", src, sport), fmt.Sprintf("%s:%d", dst, dport)
	}
	head := make([]byte, 16)
	if _, err := io.ReadFull(r, head); err != nil {
		t.Fatal(err)
	}
	if !bytes.Equal(head[:12], proxyV2Signature) || head[12] != 0x21 || head[13] != 0x11 || binary.BigEndian.Uint16(head[14:]) != 12 {
		t.Fatalf("version 2 header %x", head)
	}
	addrs := make([]byte, 12)
	if _, err := io.ReadFull(r, addrs); err != nil {
		t.Fatal(err)
	}
	return fmt.Sprintf("%s:%d", net.IP(addrs[0:4]), binary.BigEndian.Uint16(addrs[8:])),
		fmt.Sprintf("%s:%d", net.IP(addrs[4:8]), binary.BigEndian.Uint16(addrs[10:]))
}

func TestNodeForwardsVisitors(t *testing.T) {
	for _, proxy := range []int{0, 1, 2} {
		t.Run(fmt.Sprintf("proxy protocol %d", proxy), func(t *testing.T) {
			s := startStandin(t, Options{APIKeys: []string{"key"}})
			opts := connectOptions("tcp", "")
			opts["proxy_protocol"] = proxy
			c := mustConnect(t, s, opts)
			tc := mustDial(t, c)
			ln, err := tc.Listen("tcp", "127.0.0.1:0")
			if err != nil {
				t.Fatalf("remote forwarding refused: %v", err)
			}
			if ln.Addr().(*net.TCPAddr).Port != int(c.EndpointPort) {
				t.Fatalf("forward granted on %s, public port is %d", ln.Addr(), c.EndpointPort)
			}
			ok, payload, err := tc.SendRequest(requestServerInfo, true, []byte(`{"protocol":"tcp","protocol_handler":""}`))
			var info ServerInfoResponse
			if err != nil || !ok || json.Unmarshal(payload, &info) != nil || info.HostURL != c.PublicURL {
				t.Fatalf("server-info: %v %v %s", ok, err, payload)
			}

			visitor, err := net.Dial("tcp", publicAddr(c))
			if err != nil {
				t.Fatal(err)
			}
			defer visitor.Close()
			if _, err := visitor.Write([]byte("ping")); err != nil {
				t.Fatal(err)
			}
			forwarded, err := ln.Accept()
			if err != nil {
				t.Fatal(err)
			}
			r := bufio.NewReader(forwarded)
			if proxy > 0 {
				src, dst := readProxyHeader(t, r, proxy)
				if src != visitor.LocalAddr().String() || dst != publicAddr(c) {
					t.Fatalf("PROXY header says %s -> %s, visitor is %s -> %s", src, dst, visitor.LocalAddr(), publicAddr(c))
				}
			}
			got := make([]byte, 4)
			if _, err := io.ReadFull(r, got); err != nil || string(got) != "ping" {
				t.Fatalf("payload %q: %v", got, err)
			}
			forwarded.Write([]byte("pong"))
			forwarded.Close()
			reply, err := io.ReadAll(visitor)
			if err != nil || string(reply) != "pong" {
				t.Fatalf("visitor got %q: %v", reply, err)
			}
			st := s.state()
			if len(st.Tunnels) != 1 || !st.Tunnels[0].Forwarding || st.Tunnels[0].ServerInfo == nil || st.Tunnels[0].ServerInfo.Protocol != "tcp" {
				t.Fatalf("tunnel state %+v", st.Tunnels)
			}
		})
	}
}

func TestNodePasswordsAreSingleUseAndBound(t *testing.T) {
	s := startStandin(t, Options{APIKeys: []string{"key"}, Nodes: 2})
	used := mustConnect(t, s, connectOptions("http", ""))
	mustDial(t, used)

	onOtherNode := mustConnect(t, s, connectOptions("http", ""))
	onOtherNode.Address = s.svc.nodes[1].Addr()
	onOtherNode.HostKeys = s.svc.nodes[1].HostKeys

	wrongUser := mustConnect(t, s, connectOptions("http", ""))
	madeUp := mustConnect(t, s, connectOptions("http", ""))
	madeUp.Token = "nt_made_up"

	cases := []struct {
		name string
		c    Connect
		user string
	}{
		{"password already used", used, nodeUser},
		{"password of another node", onOtherNode, nodeUser},
		{"user other than vorn", wrongUser, "root"},
		{"password never issued", madeUp, nodeUser},
	}
	for _, c := range cases {
		t.Run(c.name, func(t *testing.T) {
			if _, err := dialNode(t, c.c, c.user); err == nil || !strings.Contains(err.Error(), "unable to authenticate") {
				t.Fatalf("want an authentication failure, got %v", err)
			}
		})
	}
	if got := s.state().Counters["ssh_auth_failures"]; got < len(cases) {
		t.Fatalf("auth failures counted: %d", got)
	}

}

func TestNextConnectAnswerTweaks(t *testing.T) {
	s := startStandin(t, Options{APIKeys: []string{"key"}})
	for _, hostKeys := range []string{"foreign", "none"} {
		t.Run("host keys "+hostKeys, func(t *testing.T) {
			s.control(http.MethodPost, "connect/next", map[string]string{"host_keys": hostKeys})
			c := mustConnect(t, s, connectOptions("http", ""))
			if _, err := dialNode(t, c, nodeUser); err == nil || !strings.Contains(err.Error(), "host key verification failed") {
				t.Fatalf("want a host key failure, got %v", err)
			}
		})
	}

	t.Run("refusals and banner", func(t *testing.T) {
		s.control(http.MethodPost, "connect/next", map[string]interface{}{"banner": "Maintenance tonight", "refuse_forward": true, "refuse_server_info": true})
		c := mustConnect(t, s, connectOptions("http", ""))
		if c.Banner != "Maintenance tonight" {
			t.Fatalf("banner %q", c.Banner)
		}
		tc := mustDial(t, c)
		if _, err := tc.Listen("tcp", "127.0.0.1:0"); err == nil {
			t.Fatal("forwarding was granted")
		}
		if ok, _, err := tc.SendRequest(requestServerInfo, true, []byte(`{"protocol":"http","protocol_handler":""}`)); err != nil || ok {
			t.Fatalf("server-info answered %v %v", ok, err)
		}
		// The tweak was for one answer only.
		next := mustConnect(t, s, connectOptions("http", ""))
		if next.Banner != "" {
			t.Fatalf("banner kept: %q", next.Banner)
		}
		if _, err := mustDial(t, next).Listen("tcp", "127.0.0.1:0"); err != nil {
			t.Fatalf("forwarding still refused: %v", err)
		}
	})

	t.Run("stalled forwarding", func(t *testing.T) {
		s.control(http.MethodPost, "connect/next", map[string]interface{}{"stall_forward": true})
		tc := mustDial(t, mustConnect(t, s, connectOptions("http", "")))
		listened := make(chan error, 1)
		go func() {
			_, err := tc.Listen("tcp", "127.0.0.1:0")
			listened <- err
		}()
		select {
		case err := <-listened:
			t.Fatalf("the forwarding request was answered: %v", err)
		case <-time.After(300 * time.Millisecond):
		}
		// Unanswered, also when the node speaks again after a silence.
		s.control(http.MethodPost, "nodes/1/silence", map[string]bool{"silent": false})
		select {
		case err := <-listened:
			t.Fatalf("the forwarding request was answered: %v", err)
		case <-time.After(100 * time.Millisecond):
		}
		tc.Close()
		<-listened
	})
}

func TestNodeKeepalivesAndSilence(t *testing.T) {
	s := startStandin(t, Options{APIKeys: []string{"key"}})
	tc := mustDial(t, mustConnect(t, s, connectOptions("http", "")))
	if ok, _, err := tc.SendRequest(requestKeepalive, true, nil); err != nil || !ok {
		t.Fatalf("keepalive: %v %v", ok, err)
	}
	if ok, _, err := tc.SendRequest("no-such-request@vorn", true, nil); err != nil || ok {
		t.Fatalf("unknown request answered %v %v", ok, err)
	}

	s.control(http.MethodPost, "nodes/1/silence", map[string]bool{"silent": true})
	replies := make(chan bool, 1)
	go func() {
		ok, _, err := tc.SendRequest(requestKeepalive, true, nil)
		replies <- ok && err == nil
	}()
	waitFor(t, "the held keepalive to arrive", func() bool { return s.state().Counters["keepalives"] >= 2 })
	select {
	case <-replies:
		t.Fatal("a silent node answered a keepalive")
	default:
	}
	s.control(http.MethodPost, "nodes/1/silence", map[string]bool{"silent": false})
	if !<-replies {
		t.Fatal("the held keepalive was not answered with success")
	}

	s.control(http.MethodPost, "nodes/1/refuse-keepalives", map[string]bool{"refuse": true})
	if ok, _, err := tc.SendRequest(requestKeepalive, true, nil); err != nil || ok {
		t.Fatalf("refused keepalive answered %v %v", ok, err)
	}
	s.control(http.MethodPost, "nodes/1/refuse-keepalives", map[string]bool{"refuse": false})
	if ok, _, err := tc.SendRequest(requestKeepalive, true, nil); err != nil || !ok {
		t.Fatalf("keepalive after refusals: %v %v", ok, err)
	}
}

func TestControlRequestsReachTheClient(t *testing.T) {
	s := startStandin(t, Options{APIKeys: []string{"key"}})
	tc := mustDial(t, mustConnect(t, s, connectOptions("http", "")))
	received := make(chan string, 4)
	go func() {
		for r := range tc.nodeRequests {
			received <- r.Type + " " + string(r.Payload)
			r.Reply(true, nil)
		}
	}()

	var res requestResult
	s.control(http.MethodPost, "tunnels/latest/expiring", map[string]int{"expires_in": 300}).decode(t, &res)
	if got := <-received; got != `session-expiring@vorn {"expires_in":300}` || !res.Replied || !res.OK || res.Closed {
		t.Fatalf("expiring: client got %q, control answered %+v", got, res)
	}

	s.control(http.MethodPost, "tunnels/latest/terminate", map[string]string{"reason": "deleted"}).decode(t, &res)
	if got := <-received; got != `tunnel-terminate@vorn {"reason":"deleted"}` || !res.OK || !res.Closed {
		t.Fatalf("terminate: client got %q, control answered %+v", got, res)
	}
	tc.Wait()
	waitFor(t, "the node to let the terminated connection go", func() bool { return !s.state().Tunnels[0].Connected })
}

func TestAuditChannel(t *testing.T) {
	s := startStandin(t, Options{APIKeys: []string{"key"}})
	opts := connectOptions("tcp", "")
	opts["protocol_handler"] = "postgres"
	tc := mustDial(t, mustConnect(t, s, opts))
	openings := tc.HandleChannelOpen(channelAudit)
	events := make(chan string, 8)
	go func() {
		for nc := range openings {
			ch, reqs, err := nc.Accept()
			if err != nil {
				continue
			}
			for r := range reqs {
				events <- r.Type + " " + string(r.Payload)
			}
			ch.Close()
			events <- "closed"
		}
	}()
	s.control(http.MethodPost, "tunnels/latest/audit", map[string]interface{}{
		"events": []map[string]interface{}{
			{"type": "on-query", "event": map[string]string{"database_user": "ann", "query": "select 1"}},
			{"type": "emit-event", "raw": "not json"},
		},
	})
	for _, want := range []string{`on-query {"database_user":"ann","query":"select 1"}`, "emit-event not json", "closed"} {
		if got := <-events; got != want {
			t.Fatalf("got %q, want %q", got, want)
		}
	}

	plain := mustConnect(t, s, connectOptions("tcp", ""))
	mustDial(t, plain)
	if a := s.postJSON("control/tunnels/"+itoa(plain.TunnelID)+"/audit", nil, map[string]interface{}{"events": []map[string]string{{"type": "on-query"}}}); a.status != http.StatusConflict {
		t.Fatalf("a client without an audit handler: %d %s", a.status, a.body)
	}
}

func TestReconnectKeepsThePublicAddress(t *testing.T) {
	s := startStandin(t, Options{APIKeys: []string{"key"}})
	first := mustConnect(t, s, connectOptions("tcp", ""))
	tc := mustDial(t, first)
	if _, err := tc.Listen("tcp", "127.0.0.1:0"); err != nil {
		t.Fatal(err)
	}

	s.control(http.MethodPost, "nodes/1/down", nil)
	tc.Wait()
	second := mustConnect(t, s, connectOptions("tcp", first.TunnelSessionID))
	if _, err := dialNode(t, second, nodeUser); err == nil {
		t.Fatal("a node that is down accepted a connection")
	}
	s.control(http.MethodPost, "nodes/1/up", nil)

	third := mustConnect(t, s, connectOptions("tcp", first.TunnelSessionID))
	if third.TunnelID != first.TunnelID || third.EndpointPort != first.EndpointPort || third.Address != first.Address {
		t.Fatalf("resumed tunnel moved: %+v vs %+v", third, first)
	}
	again := mustDial(t, third)
	ln, err := again.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		t.Fatal(err)
	}
	visitor, err := net.Dial("tcp", publicAddr(third))
	if err != nil {
		t.Fatal(err)
	}
	defer visitor.Close()
	visitor.Write([]byte("hi"))
	forwarded, err := ln.Accept()
	if err != nil {
		t.Fatal(err)
	}
	got := make([]byte, 2)
	if _, err := io.ReadFull(forwarded, got); err != nil || string(got) != "hi" {
		t.Fatalf("after reconnect the visitor's bytes were %q: %v", got, err)
	}
	forwarded.Close()

	s.control(http.MethodPost, "tunnels/latest/drop", nil)
	again.Wait()
	waitFor(t, "the node to notice the drop", func() bool { return !s.state().Tunnels[0].Connected })
	if st := s.state(); st.Counters["ssh_connections"] != 2 {
		t.Fatalf("counters after drop: %+v", st.Counters)
	}
}
