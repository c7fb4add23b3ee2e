package main

import (
	"errors"
	"fmt"
	"math/rand"
	"net"
	"os"
	"syscall"
	"time"
)

// A node that goes down comes back on the same port, so nothing else may take the port
// meanwhile: not a node of another stand-in starting at that moment (the kernel hands
// out a port freed a moment ago), and not the source port of an outgoing connection (or
// a client that connects to itself while nothing listens). So a node's first port lies
// below the ephemeral range, and while it is down a socket that is bound but does not
// listen holds its port: connections are refused as from a node that went away.
const fixedPortTries = 64

var portChoice = rand.New(rand.NewSource(time.Now().UnixNano() ^ int64(os.Getpid())))

// listenNodeFirst listens on a free loopback port below the ephemeral range, or on any
// free port when there is no room below it.
func listenNodeFirst() (net.Listener, error) {
	low := ephemeralLow()
	const floor = 10000
	if low-floor >= 1000 {
		for i := 0; i < fixedPortTries; i++ {
			port := floor + portChoice.Intn(low-floor)
			ln, err := net.Listen("tcp", fmt.Sprintf("127.0.0.1:%d", port))
			if err == nil {
				return ln, nil
			}
		}
	}
	return net.Listen("tcp", "127.0.0.1:0")
}

// listenNodeAgain listens on the node's old address, waiting a little while a
// connection that is going away still holds it.
func listenNodeAgain(addr string) (net.Listener, error) {
	deadline := time.Now().Add(5 * time.Second)
	for {
		ln, err := net.Listen("tcp", addr)
		if err == nil || !errors.Is(err, syscall.EADDRINUSE) || time.Now().After(deadline) {
			return ln, err
		}
		time.Sleep(50 * time.Millisecond)
	}
}

// holdPort binds a socket to addr without listening on it, and without SO_REUSEADDR, so
// that no other socket can bind the port; -1 when it cannot. The listener just closed
// lets go of the port once its accepting goroutine wakes, a moment later.
func holdPort(addr string) int {
	deadline := time.Now().Add(time.Second)
	for {
		fd := bindOnly(addr)
		if fd >= 0 || time.Now().After(deadline) {
			return fd
		}
		time.Sleep(5 * time.Millisecond)
	}
}

func bindOnly(addr string) int {
	tcp, err := net.ResolveTCPAddr("tcp4", addr)
	if err != nil || tcp.IP.To4() == nil {
		return -1
	}
	fd, err := syscall.Socket(syscall.AF_INET, syscall.SOCK_STREAM|syscall.SOCK_CLOEXEC, 0)
	if err != nil {
		return -1
	}
	sa := &syscall.SockaddrInet4{Port: tcp.Port}
	copy(sa.Addr[:], tcp.IP.To4())
	if err := syscall.Bind(fd, sa); err != nil {
		syscall.Close(fd)
		return -1
	}
	return fd
}

// ephemeralLow is the first port of the kernel's ephemeral range.
func ephemeralLow() int {
	const fallback = 32768
	raw, err := os.ReadFile("/proc/sys/net/ipv4/ip_local_port_range")
	if err != nil {
		return fallback
	}
	var low, high int
	if _, err := fmt.Sscan(string(raw), &low, &high); err != nil || low <= 0 || low > 65535 {
		return fallback
	}
	return low
}
