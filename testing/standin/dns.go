package main

import (
	"encoding/binary"
	"errors"
	"fmt"
	"log"
	"net"
	"strings"
	"sync"
)

// A small DNS responder on loopback UDP, so that tests can resolve the names the service
// hands out (ingress zones) without asking anyone off this machine. It answers A, AAAA and
// CNAME questions from records set through the control API, following alias chains the way
// a recursive resolver would, and says NXDOMAIN for names it does not hold.

const (
	dnsTypeA     = 1
	dnsTypeCNAME = 5
	dnsTypeAAAA  = 28
	dnsClassIN   = 1

	dnsRcodeServFail = 2
	dnsRcodeNXDomain = 3
	dnsRcodeNotImpl  = 4

	// Longer chains are answered SERVFAIL, as a resolver gives up on alias loops.
	dnsMaxChain = 16
	dnsTTL      = 5
)

type DNSRecord struct {
	Name  string `json:"name"`
	Type  string `json:"type"` // A, AAAA or CNAME
	Value string `json:"value"`
}

type dnsServer struct {
	conn *net.UDPConn

	mu      sync.Mutex
	records []DNSRecord
	queries int
}

func startDNS(addr string) (*dnsServer, error) {
	udpAddr, err := net.ResolveUDPAddr("udp", addr)
	if err != nil {
		return nil, fmt.Errorf("--dns: %w", err)
	}
	if udpAddr.IP == nil || !udpAddr.IP.IsLoopback() {
		return nil, fmt.Errorf("--dns must be a loopback address such as 127.0.0.1:0, not %q", addr)
	}
	conn, err := net.ListenUDP("udp", udpAddr)
	if err != nil {
		return nil, fmt.Errorf("dns listen: %w", err)
	}
	d := &dnsServer{conn: conn}
	go d.serve()
	return d, nil
}

func (d *dnsServer) Addr() string { return d.conn.LocalAddr().String() }

func (d *dnsServer) Close() { d.conn.Close() }

func normaliseDNSName(name string) string {
	return strings.ToLower(strings.TrimSuffix(name, "."))
}

// SetRecords replaces every record after checking them.
func (d *dnsServer) SetRecords(records []DNSRecord) error {
	clean := make([]DNSRecord, 0, len(records))
	for _, r := range records {
		r.Name = normaliseDNSName(r.Name)
		r.Type = strings.ToUpper(r.Type)
		if _, err := encodeDNSName(r.Name); err != nil || r.Name == "" {
			return fmt.Errorf("record name %q is not a DNS name", r.Name)
		}
		switch r.Type {
		case "A":
			if ip := net.ParseIP(r.Value); ip == nil || ip.To4() == nil {
				return fmt.Errorf("A record %s: %q is not an IPv4 address", r.Name, r.Value)
			}
		case "AAAA":
			if ip := net.ParseIP(r.Value); ip == nil || ip.To4() != nil {
				return fmt.Errorf("AAAA record %s: %q is not an IPv6 address", r.Name, r.Value)
			}
		case "CNAME":
			r.Value = normaliseDNSName(r.Value)
			if _, err := encodeDNSName(r.Value); err != nil || r.Value == "" {
				return fmt.Errorf("CNAME record %s: %q is not a DNS name", r.Name, r.Value)
			}
		default:
			return fmt.Errorf("record type %q: only A, AAAA and CNAME are served", r.Type)
		}
		clean = append(clean, r)
	}
	d.mu.Lock()
	d.records = clean
	d.mu.Unlock()
	return nil
}

func (d *dnsServer) Queries() int {
	d.mu.Lock()
	defer d.mu.Unlock()
	return d.queries
}

func (d *dnsServer) serve() {
	buf := make([]byte, 1500)
	for {
		n, peer, err := d.conn.ReadFromUDP(buf)
		if err != nil {
			if !errors.Is(err, net.ErrClosed) {
				log.Printf("dns: %v", err)
			}
			return
		}
		reply, ok := d.answer(buf[:n])
		if !ok {
			continue
		}
		if _, err := d.conn.WriteToUDP(reply, peer); err != nil {
			log.Printf("dns: reply: %v", err)
		}
	}
}

type dnsQuestion struct {
	name  string
	qtype uint16
	raw   []byte // the question as asked, echoed in the reply
}

// parseDNSQuery reads the header and the single question of a query.
func parseDNSQuery(msg []byte) (id uint16, flags uint16, q dnsQuestion, err error) {
	if len(msg) < 12 {
		return 0, 0, q, errors.New("short message")
	}
	id = binary.BigEndian.Uint16(msg[0:2])
	flags = binary.BigEndian.Uint16(msg[2:4])
	if flags&0x8000 != 0 || binary.BigEndian.Uint16(msg[4:6]) != 1 {
		return id, flags, q, errors.New("not a query with one question")
	}
	at := 12
	var labels []string
	for {
		if at >= len(msg) {
			return id, flags, q, errors.New("truncated name")
		}
		l := int(msg[at])
		at++
		if l == 0 {
			break
		}
		if l > 63 || at+l > len(msg) {
			return id, flags, q, errors.New("bad label")
		}
		labels = append(labels, string(msg[at:at+l]))
		at += l
	}
	if at+4 > len(msg) {
		return id, flags, q, errors.New("truncated question")
	}
	q.name = normaliseDNSName(strings.Join(labels, "."))
	q.qtype = binary.BigEndian.Uint16(msg[at : at+2])
	q.raw = msg[12 : at+4]
	return id, flags, q, nil
}

func encodeDNSName(name string) ([]byte, error) {
	var out []byte
	if name != "" {
		for _, label := range strings.Split(name, ".") {
			if label == "" || len(label) > 63 {
				return nil, fmt.Errorf("bad label in %q", name)
			}
			out = append(out, byte(len(label)))
			out = append(out, label...)
		}
	}
	out = append(out, 0)
	if len(out) > 255 {
		return nil, fmt.Errorf("name %q is too long", name)
	}
	return out, nil
}

func dnsRR(owner string, rtype uint16, data []byte) []byte {
	name, _ := encodeDNSName(owner)
	rr := append([]byte{}, name...)
	var fixed [10]byte
	binary.BigEndian.PutUint16(fixed[0:2], rtype)
	binary.BigEndian.PutUint16(fixed[2:4], dnsClassIN)
	binary.BigEndian.PutUint32(fixed[4:8], dnsTTL)
	binary.BigEndian.PutUint16(fixed[8:10], uint16(len(data)))
	rr = append(rr, fixed[:]...)
	return append(rr, data...)
}

// answer builds the reply to one query; false: the message is dropped unanswered.
func (d *dnsServer) answer(msg []byte) ([]byte, bool) {
	id, flags, q, err := parseDNSQuery(msg)
	if err != nil {
		if len(msg) < 12 || flags&0x8000 != 0 {
			return nil, false
		}
		return dnsReply(id, flags, nil, dnsRcodeNotImpl, nil), true
	}
	d.mu.Lock()
	d.queries++
	records := d.records
	d.mu.Unlock()

	byName := func(name string) []DNSRecord {
		var out []DNSRecord
		for _, r := range records {
			if r.Name == name {
				out = append(out, r)
			}
		}
		return out
	}
	if len(byName(q.name)) == 0 {
		return dnsReply(id, flags, q.raw, dnsRcodeNXDomain, nil), true
	}
	var answers [][]byte
	current := q.name
	for step := 0; ; step++ {
		held := byName(current)
		var alias string
		for _, r := range held {
			if r.Type == "CNAME" {
				alias = r.Value
			}
		}
		if alias != "" {
			target, _ := encodeDNSName(alias)
			answers = append(answers, dnsRR(current, dnsTypeCNAME, target))
			if q.qtype == dnsTypeCNAME {
				break
			}
			if step >= dnsMaxChain {
				return dnsReply(id, flags, q.raw, dnsRcodeServFail, nil), true
			}
			current = alias
			continue
		}
		if len(held) == 0 {
			return dnsReply(id, flags, q.raw, dnsRcodeNXDomain, answers), true
		}
		for _, r := range held {
			ip := net.ParseIP(r.Value)
			switch {
			case r.Type == "A" && q.qtype == dnsTypeA:
				answers = append(answers, dnsRR(current, dnsTypeA, ip.To4()))
			case r.Type == "AAAA" && q.qtype == dnsTypeAAAA:
				answers = append(answers, dnsRR(current, dnsTypeAAAA, ip.To16()))
			}
		}
		break
	}
	return dnsReply(id, flags, q.raw, 0, answers), true
}

func dnsReply(id, flags uint16, question []byte, rcode uint16, answers [][]byte) []byte {
	var header [12]byte
	binary.BigEndian.PutUint16(header[0:2], id)
	// QR, the query's opcode and RD, RA, and the result code.
	binary.BigEndian.PutUint16(header[2:4], 0x8000|flags&0x7900|0x0080|rcode)
	if question != nil {
		binary.BigEndian.PutUint16(header[4:6], 1)
	}
	binary.BigEndian.PutUint16(header[6:8], uint16(len(answers)))
	out := append(header[:], question...)
	for _, a := range answers {
		out = append(out, a...)
	}
	return out
}
