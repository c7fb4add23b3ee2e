// A small SSH server on x/crypto/ssh for the client tests: it exercises what
// OpenSSH's sshd cannot, i.e. custom global requests in both directions with
// payloads and server-opened channels of a custom type with channel requests.
//
// It prints two lines on start: "port N" and the host key in authorized-keys
// form. The password comes from GONODE_PASSWORD. The user "hurried" gets the
// login success, a global request and an "audit" channel open in one write, the
// way a node that talks at once after login looks to the client.
package main

import (
	"crypto/ed25519"
	"crypto/rand"
	"encoding/binary"
	"fmt"
	"net"
	"os"
	"strings"
	"sync"
	"time"

	"golang.org/x/crypto/ssh"
)

func main() {
	password := os.Getenv("GONODE_PASSWORD")
	_, priv, err := ed25519.GenerateKey(rand.Reader)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	signer, err := ssh.NewSignerFromKey(priv)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	newConfig := func(held *heldConn) *ssh.ServerConfig {
		config := &ssh.ServerConfig{
			PasswordCallback: func(c ssh.ConnMetadata, p []byte) (*ssh.Permissions, error) {
				if string(p) != password {
					return nil, fmt.Errorf("denied")
				}
				switch c.User() {
				case "vorn":
					return nil, nil
				case "hurried":
					held.hold()
					return nil, nil
				}
				return nil, fmt.Errorf("denied")
			},
		}
		config.AddHostKey(signer)
		return config
	}
	ln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	fmt.Printf("port %d\n", ln.Addr().(*net.TCPAddr).Port)
	fmt.Print(string(ssh.MarshalAuthorizedKey(signer.PublicKey())))
	os.Stdout.Sync()
	for {
		conn, err := ln.Accept()
		if err != nil {
			return
		}
		held := &heldConn{Conn: conn}
		go serve(held, newConfig(held))
	}
}

// A connection whose writes can be held back and then sent as one.
type heldConn struct {
	net.Conn
	mu      sync.Mutex
	holding bool
	writes  int
	pending []byte
}

func (h *heldConn) hold() {
	h.mu.Lock()
	h.holding = true
	h.mu.Unlock()
}

func (h *heldConn) Write(b []byte) (int, error) {
	h.mu.Lock()
	if h.holding {
		h.pending = append(h.pending, b...)
		h.writes++
		h.mu.Unlock()
		return len(b), nil
	}
	h.mu.Unlock()
	return h.Conn.Write(b)
}

// Waits until `writes` packets are held, then sends them in one write.
func (h *heldConn) flushAfter(writes int) error {
	for {
		h.mu.Lock()
		if h.writes >= writes {
			h.holding = false
			pending := h.pending
			h.pending = nil
			h.mu.Unlock()
			_, err := h.Conn.Write(pending)
			return err
		}
		h.mu.Unlock()
		time.Sleep(time.Millisecond)
	}
}

// Observations reported back to the client through "report@test".
type report struct {
	mu    sync.Mutex
	lines []string
}

func (r *report) add(format string, args ...interface{}) {
	r.mu.Lock()
	r.lines = append(r.lines, fmt.Sprintf(format, args...))
	r.mu.Unlock()
}

func (r *report) text() string {
	r.mu.Lock()
	defer r.mu.Unlock()
	return strings.Join(r.lines, "\n")
}

func serve(conn *heldConn, config *ssh.ServerConfig) {
	sconn, chans, reqs, err := ssh.NewServerConn(conn, config)
	if err != nil {
		conn.Close()
		return
	}
	defer sconn.Close()
	rep := &report{}
	if sconn.User() == "hurried" {
		// The login success is held; the request and the open join it.
		sconn.SendRequest("session-expiring@vorn", false, []byte("soon"))
		go func() {
			ch, chReqs, err := sconn.OpenChannel("audit", []byte("early"))
			if err != nil {
				rep.add("early audit open: %v", err)
				return
			}
			go ssh.DiscardRequests(chReqs)
			ch.Write([]byte("early audit data"))
			ch.Close()
		}()
		if err := conn.flushAfter(3); err != nil {
			return
		}
	}
	go func() {
		for nc := range chans {
			nc.Reject(ssh.Prohibited, "no channels here")
		}
	}()
	for req := range reqs {
		switch req.Type {
		case "echo@test":
			// Replies with the payload reversed, so order and content are visible.
			out := make([]byte, len(req.Payload))
			for i, b := range req.Payload {
				out[len(out)-1-i] = b
			}
			req.Reply(true, out)
		case "tcpip-forward":
			reply := make([]byte, 4)
			binary.BigEndian.PutUint32(reply, 40000)
			req.Reply(true, reply)
		case "start@test":
			// Runs the server-initiated part while the client keeps reading.
			req.Reply(true, nil)
			go drive(sconn, rep)
		case "report@test":
			req.Reply(true, []byte(rep.text()))
		default:
			req.Reply(false, nil)
		}
	}
}

func drive(sconn *ssh.ServerConn, rep *report) {
	ok, payload, err := sconn.SendRequest("ping@test", true, []byte("hello from node"))
	rep.add("ping: ok=%v payload=%q err=%v", ok, payload, err)
	ok, _, err = sconn.SendRequest("nobody-handles@test", true, []byte("x"))
	rep.add("unhandled: ok=%v err=%v", ok, err)

	_, _, err = sconn.OpenChannel("no-such-type", nil)
	rep.add("unknown channel: %v", err)

	ch, chReqs, err := sconn.OpenChannel("audit", []byte("extra"))
	if err != nil {
		rep.add("audit open: %v", err)
		return
	}
	go ssh.DiscardRequests(chReqs)
	for i := 0; i < 3; i++ {
		if _, err := ch.SendRequest("on-query", false, []byte(fmt.Sprintf(`{"query":"select %d"}`, i))); err != nil {
			rep.add("audit request: %v", err)
		}
	}
	ok, err = ch.SendRequest("ask@test", true, []byte("question"))
	rep.add("ask: ok=%v err=%v", ok, err)
	ch.Write([]byte("audit data"))
	ch.CloseWrite()
	ch.Close()
	rep.add("done")
	sconn.SendRequest("done@test", false, nil)
}
