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

// A node that goes down comes back on the same port, so its first port must be
// one that no outgoing connection can take meanwhile: the kernel picks source
// ports of outgoing connections from the ephemeral range, and a connection that
// holds the port (or a client that connected to itself while the node was down)
// would make the node's return fail with "address already in use".
const fixedPortTries = 64

// listenNodeFirst listens on a free loopback port below the ephemeral range,
// or on any free port when there is no room below it.
func listenNodeFirst() (net.Listener, error) {
	low := ephemeralLow()
	const floor = 10000
	if low-floor >= 1000 {
		for i := 0; i < fixedPortTries; i++ {
			port := floor + rand.Intn(low-floor)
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
