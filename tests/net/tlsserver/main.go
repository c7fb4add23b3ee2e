// An HTTPS server on loopback for the TLS tests of the HTTP transport: it serves one
// certificate, offers HTTP/2 and HTTP/1.1 through ALPN, and answers every request with
// what it saw of it (protocol, TLS server name, negotiated ALPN protocol) as JSON.
// It prints "listening 127.0.0.1:<port>" once it accepts and exits when its standard
// input closes.
package main

import (
	"crypto/tls"
	"encoding/json"
	"flag"
	"fmt"
	"io"
	"log"
	"net"
	"net/http"
	"os"
)

func main() {
	certFile := flag.String("cert", "", "PEM certificate chain")
	keyFile := flag.String("key", "", "PEM private key")
	flag.Parse()

	pair, err := tls.LoadX509KeyPair(*certFile, *keyFile)
	if err != nil {
		log.Fatal(err)
	}
	ln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		log.Fatal(err)
	}
	srv := &http.Server{
		Handler: http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
			w.Header().Set("Content-Type", "application/json")
			json.NewEncoder(w).Encode(map[string]string{
				"proto":       r.Proto,
				"server_name": r.TLS.ServerName,
				"alpn":        r.TLS.NegotiatedProtocol,
				"path":        r.URL.Path,
			})
		}),
		TLSConfig: &tls.Config{Certificates: []tls.Certificate{pair}, NextProtos: []string{"h2", "http/1.1"}},
		ErrorLog:  log.New(io.Discard, "", 0),
	}
	go func() {
		io.Copy(io.Discard, os.Stdin)
		os.Exit(0)
	}()
	fmt.Printf("listening %s\n", ln.Addr())
	log.Fatal(srv.ServeTLS(ln, "", ""))
}
