// Benchmark helpers built offline from Debian's Go packages:
//
//	gohelper client HOST:PORT USER KEYFILE CIPHER REMOTEPORT LOCAL
//	    an x/crypto/ssh remote-forwarding client (password from SSH_PASSWORD),
//	    the Go peer in the comparison;
//	gohelper http ADDR
//	    a minimal HTTP/1.1 server answering every request with a small body.
package main

import (
	"bytes"
	"fmt"
	"io"
	"net"
	"net/http"
	"os"
	"strconv"

	"golang.org/x/crypto/ssh"
)

func main() {
	if len(os.Args) < 2 {
		fail("usage: gohelper client|http ...")
	}
	switch os.Args[1] {
	case "client":
		runClient(os.Args[2:])
	case "http":
		runHTTP(os.Args[2:])
	default:
		fail("unknown mode " + os.Args[1])
	}
}

func fail(msg string) {
	fmt.Fprintln(os.Stderr, "gohelper:", msg)
	os.Exit(1)
}

func runHTTP(args []string) {
	body := bytes.Repeat([]byte("x"), 512)
	http.HandleFunc("/", func(w http.ResponseWriter, r *http.Request) {
		w.Header().Set("Content-Type", "text/plain")
		w.Write(body)
	})
	fail(http.ListenAndServe(args[0], nil).Error())
}

func runClient(args []string) {
	if len(args) != 6 {
		fail("client needs HOST:PORT USER KEYFILE CIPHER REMOTEPORT LOCAL")
	}
	keyText, err := os.ReadFile(args[2])
	if err != nil {
		fail(err.Error())
	}
	var keys []ssh.PublicKey
	for len(keyText) > 0 {
		key, _, _, rest, err := ssh.ParseAuthorizedKey(keyText)
		if err != nil {
			break
		}
		keys = append(keys, key)
		keyText = rest
	}
	config := &ssh.ClientConfig{
		User: args[1],
		Auth: []ssh.AuthMethod{ssh.Password(os.Getenv("SSH_PASSWORD"))},
		HostKeyCallback: func(host string, remote net.Addr, key ssh.PublicKey) error {
			for _, k := range keys {
				if bytes.Equal(k.Marshal(), key.Marshal()) {
					return nil
				}
			}
			return fmt.Errorf("host key mismatch")
		},
	}
	config.Ciphers = []string{args[3]}
	client, err := ssh.Dial("tcp", args[0], config)
	if err != nil {
		fail(err.Error())
	}
	port, _ := strconv.Atoi(args[4])
	ln, err := client.ListenTCP(&net.TCPAddr{IP: net.ParseIP("127.0.0.1"), Port: port})
	if err != nil {
		fail(err.Error())
	}
	fmt.Printf("forwarding %s\n", ln.Addr())
	for {
		conn, err := ln.Accept()
		if err != nil {
			fail(err.Error())
		}
		go func(remote net.Conn) {
			local, err := net.Dial("tcp", args[5])
			if err != nil {
				remote.Close()
				return
			}
			done := make(chan struct{}, 2)
			go func() { io.Copy(local, remote); local.(*net.TCPConn).CloseWrite(); done <- struct{}{} }()
			go func() { io.Copy(remote, local); remote.Close(); done <- struct{}{} }()
			<-done
			<-done
			local.Close()
			remote.Close()
		}(conn)
	}
}
