// A small SSH server on x/crypto/ssh for the client tests: it exercises what
// OpenSSH's sshd cannot, i.e. custom global requests in both directions with
// payloads and server-opened channels of a custom type with channel requests.
//
// It prints two lines on start: "port N" and the host key in authorized-keys
// form. The password comes from GONODE_PASSWORD.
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
	config := &ssh.ServerConfig{
		PasswordCallback: func(c ssh.ConnMetadata, p []byte) (*ssh.Permissions, error) {
			if c.User() == "vorn" && string(p) == password {
				return nil, nil
			}
			return nil, fmt.Errorf("denied")
		},
	}
	config.AddHostKey(signer)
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
		go serve(conn, config)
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

func serve(conn net.Conn, config *ssh.ServerConfig) {
	sconn, chans, reqs, err := ssh.NewServerConn(conn, config)
	if err != nil {
		conn.Close()
		return
	}
	defer sconn.Close()
	rep := &report{}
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
