package main

import (
	"context"
	"net"
	"sort"
	"strings"
	"testing"
	"time"
)

func TestDNSResponder(t *testing.T) {
	s := startStandin(t, Options{DNS: "127.0.0.1:0"})
	rawControl(t, s, "POST", "dns", `{"records": [
		{"name": "edge.test", "type": "A", "value": "192.0.2.10"},
		{"name": "edge.test", "type": "AAAA", "value": "2001:db8::1"},
		{"name": "www.test", "type": "CNAME", "value": "alias.test."},
		{"name": "alias.test", "type": "CNAME", "value": "Edge.Test"},
		{"name": "loop1.test", "type": "CNAME", "value": "loop2.test"},
		{"name": "loop2.test", "type": "CNAME", "value": "loop1.test"}
	]}`, 200)

	resolver := &net.Resolver{PreferGo: true, Dial: func(ctx context.Context, _, _ string) (net.Conn, error) {
		var d net.Dialer
		return d.DialContext(ctx, "udp", s.svc.dns.Addr())
	}}
	ctx, cancel := context.WithTimeout(context.Background(), 5*time.Second)
	defer cancel()

	cases := []struct {
		host    string
		want    string // sorted addresses, or the error's tail
		wantErr bool
	}{
		{"edge.test", "192.0.2.10 2001:db8::1", false},
		{"www.test", "192.0.2.10 2001:db8::1", false},
		{"missing.test", "no such host", true},
		{"loop1.test", "server misbehaving", true},
	}
	for _, c := range cases {
		addrs, err := resolver.LookupHost(ctx, c.host)
		if c.wantErr {
			if err == nil || !strings.Contains(err.Error(), c.want) {
				t.Errorf("%s: want an error with %q, got %v %v", c.host, c.want, addrs, err)
			}
			continue
		}
		sort.Strings(addrs)
		if err != nil || strings.Join(addrs, " ") != c.want {
			t.Errorf("%s: got %v %v, want %s", c.host, addrs, err, c.want)
		}
	}
	if cname, err := resolver.LookupCNAME(ctx, "www.test"); err != nil || cname != "edge.test." {
		t.Errorf("LookupCNAME follows the chain to its end: %q %v", cname, err)
	}

	rawControl(t, s, "POST", "dns", `{"records": [{"name": "x.test", "type": "MX", "value": "y"}]}`, 400)
	rawControl(t, s, "POST", "dns", `{"records": [{"name": "x.test", "type": "A", "value": "::1"}]}`, 400)
}

func TestSystemIPsSetAtRunTime(t *testing.T) {
	s := startStandin(t, Options{})
	rawControl(t, s, "POST", "ips", `{"ingress_cells": [{"slug": "a1", "status": "up", "zone": "", "ips": ["192.0.2.10", "2001:db8::1"]}],
		"nodes": [{"region": "", "address": "garbage", "ip": ""}, {"region": "ru", "address": "127.0.0.1:1", "ip": "127.0.0.1"}]}`, 200)
	var ips SystemIPs
	s.getJSON("v1/system/ips", nil).decode(t, &ips)
	if len(ips.IngressCells) != 1 || ips.IngressCells[0].Slug != "a1" || len(ips.Nodes) != 2 || ips.Nodes[0].Address != "garbage" {
		t.Fatalf("ips not replaced: %+v", ips)
	}
	rawControl(t, s, "DELETE", "ips", "", 200)
	ips = SystemIPs{}
	s.getJSON("v1/system/ips", nil).decode(t, &ips)
	if len(ips.IngressCells) != 0 || len(ips.Nodes) != 1 || ips.Nodes[0].Region != "local" {
		t.Fatalf("ips not reset: %+v", ips)
	}
}

// rawControl sends a control request with a raw body and checks the status.
func rawControl(t *testing.T, s *standin, method, path, body string, status int) {
	t.Helper()
	a := s.do(method, "control/"+path, map[string]string{"Content-Type": "application/json"}, strings.NewReader(body))
	if a.status != status {
		t.Fatalf("control %s %s: %d %s, want %d", method, path, a.status, a.body, status)
	}
}
