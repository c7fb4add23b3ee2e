// Command vorn-standin is a local stand-in for the hosted tunnelling service:
// its REST API, the portal's sign-in page and SSH nodes, plus a control API
// through which tests steer it. It serves loopback only.
package main

import (
	"errors"
	"flag"
	"fmt"
	"io"
	"log"
	"net"
	"net/http"
	"os"
	"os/signal"
	"strings"
	"syscall"
	"time"
)

type listFlag []string

func (l *listFlag) String() string     { return strings.Join(*l, ",") }
func (l *listFlag) Set(v string) error { *l = append(*l, v); return nil }

const usage = `usage: vorn-standin [--listen 127.0.0.1:PORT] [--api-key KEY]... [--seed FILE]
                    [--nodes N] [--host-key TYPE]... [--portal ask|approve|deny]
                    [--access-ttl SECONDS] [--refresh-ttl SECONDS] [--node-token-ttl SECONDS]
                    [--tunnel-grace SECONDS] [--exit-with-stdin]

Prints "listening http://127.0.0.1:<port>" as its first line once it serves.
`

func main() {
	log.SetFlags(log.LstdFlags | log.Lmicroseconds)
	log.SetPrefix("standin: ")
	if err := run(os.Args[1:]); err != nil {
		fmt.Fprintln(os.Stderr, "Error:", err)
		os.Exit(1)
	}
}

func run(args []string) error {
	fs := flag.NewFlagSet("vorn-standin", flag.ContinueOnError)
	fs.Usage = func() { fmt.Fprint(os.Stderr, usage); fs.PrintDefaults() }
	var apiKeys, hostKeys listFlag
	listen := fs.String("listen", "127.0.0.1:0", "loopback address of the API, portal and control API (port 0: any free port)")
	fs.Var(&apiKeys, "api-key", "API key of a test user (repeatable; each key is its own user)")
	seedPath := fs.String("seed", "", "JSON file with users, nodes and settings")
	nodes := fs.Int("nodes", 1, "number of SSH nodes when the seed names none")
	fs.Var(&hostKeys, "host-key", "host key type of the nodes: ed25519, ecdsa or rsa (repeatable; default ed25519)")
	portal := fs.String("portal", "", "how the sign-in page answers: ask (a page with buttons), approve or deny")
	defaults := defaultLifetimes()
	accessTTL := fs.Int64("access-ttl", -1, fmt.Sprintf("access token lifetime in seconds (default %d)", defaults.AccessToken))
	refreshTTL := fs.Int64("refresh-ttl", -1, fmt.Sprintf("refresh token lifetime in seconds, 0 for unlimited (default %d)", defaults.RefreshToken))
	nodeTokenTTL := fs.Int64("node-token-ttl", -1, fmt.Sprintf("lifetime of a node password in seconds (default %d)", defaults.NodeToken))
	grace := fs.Int64("tunnel-grace", -1, fmt.Sprintf("seconds a tunnel waits for its client to reconnect (default %d)", defaults.TunnelGrace))
	dns := fs.String("dns", "", "loopback UDP address of a DNS responder for test names (port 0: any free port); off when empty")
	exitWithStdin := fs.Bool("exit-with-stdin", false, "exit when standard input reaches its end (so a test harness that dies takes the stand-in with it)")
	if err := fs.Parse(args); err != nil {
		if errors.Is(err, flag.ErrHelp) {
			return nil
		}
		return err
	}
	if fs.NArg() > 0 {
		return fmt.Errorf("unexpected argument %q", fs.Arg(0))
	}

	host, _, err := net.SplitHostPort(*listen)
	if err != nil {
		return fmt.Errorf("--listen: %w", err)
	}
	if ip := net.ParseIP(host); ip == nil || !ip.IsLoopback() {
		// Tokens are handed out freely and the control API has no sign-in.
		return fmt.Errorf("--listen must be a loopback address such as 127.0.0.1:0, not %q", *listen)
	}

	var seed *Seed
	if *seedPath != "" {
		if seed, err = LoadSeed(*seedPath); err != nil {
			return err
		}
	}
	lifetimes := defaults
	if seed != nil && seed.Lifetimes != nil {
		lifetimes = *seed.Lifetimes
	}
	for _, o := range []struct {
		flag int64
		dst  *int64
	}{{*accessTTL, &lifetimes.AccessToken}, {*refreshTTL, &lifetimes.RefreshToken}, {*nodeTokenTTL, &lifetimes.NodeToken}, {*grace, &lifetimes.TunnelGrace}} {
		if o.flag >= 0 {
			*o.dst = o.flag
		}
	}

	svc, err := NewService(Options{Seed: seed, APIKeys: apiKeys, Nodes: *nodes, HostKeyTypes: hostKeys, Lifetimes: &lifetimes, Portal: *portal, DNS: *dns})
	if err != nil {
		return err
	}
	ln, err := net.Listen("tcp", *listen)
	if err != nil {
		return fmt.Errorf("listen: %w", err)
	}
	baseURL := "http://" + ln.Addr().String()
	if err := svc.Start(baseURL); err != nil {
		ln.Close()
		return err
	}
	defer svc.Close()

	server := &http.Server{Handler: svc.Handler(), ReadHeaderTimeout: 10 * time.Second}
	served := make(chan error, 1)
	go func() { served <- server.Serve(ln) }()

	fmt.Printf("listening %s\n", baseURL)
	for _, n := range svc.nodes {
		log.Printf("Node %d (%s) on %s", n.ID, n.Location, n.Addr())
	}
	if svc.dns != nil {
		log.Printf("DNS responder on %s", svc.dns.Addr())
	}

	stop := make(chan os.Signal, 1)
	signal.Notify(stop, os.Interrupt, syscall.SIGTERM)
	stdinDone := make(chan struct{})
	if *exitWithStdin {
		go func() {
			io.Copy(io.Discard, os.Stdin)
			close(stdinDone)
		}()
	}
	select {
	case err := <-served:
		return err
	case sig := <-stop:
		log.Printf("Stopping on %s", sig)
	case <-stdinDone:
		log.Printf("Stopping: standard input closed")
	}
	server.Close()
	return nil
}

// Handler serves the API, the portal pages and the control API.
func (s *Service) Handler() http.Handler {
	mux := http.NewServeMux()
	mux.Handle("/v1/", s.serveAPI(s.apiRoutes()))
	mux.HandleFunc("/client_login", s.handleClientLogin)
	mux.HandleFunc("/control/", s.handleControl)
	mux.HandleFunc("/", s.handleHome)
	return mux
}
