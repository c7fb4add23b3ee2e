package main

import (
	"encoding/binary"
	"fmt"
	"net"
)

// proxyV2Signature opens every PROXY protocol version 2 header.
var proxyV2Signature = []byte{0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A}

// proxyHeader encodes the PROXY protocol header that tells the client's local
// application who the visitor is: version 1 (text) or 2 (binary). Both
// addresses must be TCP addresses of the same family.
func proxyHeader(version int, source, destination net.Addr) ([]byte, error) {
	src, ok1 := source.(*net.TCPAddr)
	dst, ok2 := destination.(*net.TCPAddr)
	if !ok1 || !ok2 {
		return nil, fmt.Errorf("PROXY header needs TCP addresses, got %T and %T", source, destination)
	}
	src4, dst4 := src.IP.To4(), dst.IP.To4()
	ipv4 := src4 != nil && dst4 != nil
	if !ipv4 && (src4 != nil || dst4 != nil) {
		// Mixed families: show both as IPv6 so the header stays well-formed.
		src4, dst4 = nil, nil
	}
	switch version {
	case 1:
		family, sip, dip := "TCP6", src.IP.To16().String(), dst.IP.To16().String()
		if ipv4 {
			family, sip, dip = "TCP4", src4.String(), dst4.String()
		}
		return []byte(fmt.Sprintf("PROXY %s %s %s %d %d\r\n", family, sip, dip, src.Port, dst.Port)), nil
	case 2:
		h := append([]byte{}, proxyV2Signature...)
		h = append(h, 0x21) // version 2, command PROXY
		var addrs []byte
		if ipv4 {
			h = append(h, 0x11) // AF_INET, STREAM
			addrs = append(append(addrs, src4...), dst4...)
		} else {
			h = append(h, 0x21) // AF_INET6, STREAM
			addrs = append(append(addrs, src.IP.To16()...), dst.IP.To16()...)
		}
		addrs = binary.BigEndian.AppendUint16(addrs, uint16(src.Port))
		addrs = binary.BigEndian.AppendUint16(addrs, uint16(dst.Port))
		h = binary.BigEndian.AppendUint16(h, uint16(len(addrs)))
		return append(h, addrs...), nil
	default:
		return nil, fmt.Errorf("unknown PROXY protocol version %d", version)
	}
}
