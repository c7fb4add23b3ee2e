package main

import (
	"fmt"
	"io"
	"net"
	"net/http"
	"net/http/httptest"
	"os"
	"os/exec"
	"path/filepath"
	"strings"
	"sync"
	"testing"
)

// lockedBuffer collects a child's output while the test reads it.
type lockedBuffer struct {
	mu  sync.Mutex
	buf strings.Builder
}

func (b *lockedBuffer) Write(p []byte) (int, error) {
	b.mu.Lock()
	defer b.mu.Unlock()
	return b.buf.Write(p)
}

func (b *lockedBuffer) String() string {
	b.mu.Lock()
	defer b.mu.Unlock()
	return b.buf.String()
}

// TestOpenSSHClientPublishesALocalServer shows that a node speaks standard SSH:
// OpenSSH's own client, given only what a connect answer holds, forwards the
// public port to a local HTTP server.
func TestOpenSSHClientPublishesALocalServer(t *testing.T) {
	sshPath, err := exec.LookPath("ssh")
	if err != nil {
		t.Skip("OpenSSH client not installed")
	}
	local := httptest.NewServer(http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
		fmt.Fprintf(w, "hello from %s", r.URL.Path)
	}))
	defer local.Close()

	s := startStandin(t, Options{APIKeys: []string{"key"}})
	opts := connectOptions("http", "")
	opts["forwards_to"] = local.Listener.Addr().String()
	c := mustConnect(t, s, opts)
	nodeHost, nodePort, _ := net.SplitHostPort(c.Address)

	dir := t.TempDir()
	var known strings.Builder
	for _, k := range c.HostKeys {
		fmt.Fprintf(&known, "[%s]:%s %s\n", nodeHost, nodePort, k.Key)
	}
	write := func(name, content string, mode os.FileMode) string {
		p := filepath.Join(dir, name)
		if err := os.WriteFile(p, []byte(content), mode); err != nil {
			t.Fatal(err)
		}
		return p
	}
	knownHosts := write("known_hosts", known.String(), 0o600)
	password := write("password", c.Token, 0o600)
	askpass := write("askpass", "#!/bin/sh\ncat '"+password+"'\n", 0o700)

	cmd := exec.Command(sshPath, "-N", "-F", "/dev/null",
		"-o", "UserKnownHostsFile="+knownHosts, "-o", "GlobalKnownHostsFile=/dev/null",
		"-o", "StrictHostKeyChecking=yes", "-o", "PubkeyAuthentication=no",
		"-o", "PreferredAuthentications=password", "-o", "NumberOfPasswordPrompts=1",
		"-o", "ExitOnForwardFailure=yes", "-p", nodePort,
		"-R", "0:"+local.Listener.Addr().String(), nodeUser+"@"+nodeHost)
	cmd.Env = append(os.Environ(), "SSH_ASKPASS="+askpass, "SSH_ASKPASS_REQUIRE=force", "DISPLAY=none")
	stderr := &lockedBuffer{}
	cmd.Stderr = stderr
	if err := cmd.Start(); err != nil {
		t.Fatal(err)
	}
	exited := make(chan error, 1)
	go func() { exited <- cmd.Wait() }()
	stopped := false
	stop := func() {
		if !stopped {
			stopped = true
			cmd.Process.Kill()
			<-exited
		}
	}
	defer stop()

	waitFor(t, "OpenSSH to ask for forwarding", func() bool {
		select {
		case err := <-exited:
			exited <- err
			t.Fatalf("ssh exited: %v\n%s", err, stderr.String())
		default:
		}
		st := s.state()
		return len(st.Tunnels) == 1 && st.Tunnels[0].Forwarding
	})
	resp, err := http.Get(c.PublicURL + "/through/the/tunnel")
	if err != nil {
		t.Fatalf("GET through the public port: %v\n%s", err, stderr.String())
	}
	defer resp.Body.Close()
	body, _ := io.ReadAll(resp.Body)
	if resp.StatusCode != http.StatusOK || string(body) != "hello from /through/the/tunnel" {
		t.Fatalf("got %d %q", resp.StatusCode, body)
	}
	port := s.state().Tunnels[0].PublicPort
	stop()
	if !strings.Contains(stderr.String(), fmt.Sprintf("Allocated port %d", port)) {
		t.Fatalf("ssh did not report the public port: %s", stderr.String())
	}
}
