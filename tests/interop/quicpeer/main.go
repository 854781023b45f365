// quicpeer is a test peer built on the reference Go QUIC library (quic-go).
// It speaks QUIC v1 with TLS 1.3, mutual certificates and one ALPN protocol,
// in either role:
//
//	server  listens on -listen, prints "listening <host:port>" on standard
//	        output, and serves every connection
//	client  dials -addr, serves that one connection, and exits when it ends
//
// On each connection it prints "connected <peer common name> <alpn>", echoes
// every bidirectional stream the other side opens (read to the end, write it
// all back, close), and opens one stream towards the other side carrying
// -push bytes of a pattern. It expects that stream echoed back and prints
// "push ok" or "push failed: <why>".
package main

import (
	"bytes"
	"context"
	"crypto/tls"
	"crypto/x509"
	"flag"
	"fmt"
	"io"
	"io/ioutil"
	"os"
	"time"

	"github.com/lucas-clemente/quic-go"
)

func main() {
	role := flag.String("role", "server", "server or client")
	listen := flag.String("listen", "127.0.0.1:0", "UDP address to listen on (server)")
	addr := flag.String("addr", "", "address to dial (client)")
	certFile := flag.String("cert", "", "certificate chain, PEM")
	keyFile := flag.String("key", "", "private key, PEM")
	caFile := flag.String("ca", "", "CA that the other side's certificate must chain to, PEM")
	alpn := flag.String("alpn", "vonra/1", "application protocol")
	push := flag.Int("push", 100000, "bytes to send on the stream opened towards the other side")
	flag.Parse()

	cert, err := tls.LoadX509KeyPair(*certFile, *keyFile)
	if err != nil {
		fail("certificate:", err)
	}
	caPEM, err := ioutil.ReadFile(*caFile)
	if err != nil {
		fail("ca:", err)
	}
	pool := x509.NewCertPool()
	if !pool.AppendCertsFromPEM(caPEM) {
		fail("ca: no certificate in", *caFile)
	}
	qconf := &quic.Config{MaxIdleTimeout: 10 * time.Second, MaxIncomingStreams: 200}

	if *role == "client" {
		tconf := &tls.Config{
			Certificates: []tls.Certificate{cert},
			RootCAs:      pool,
			NextProtos:   []string{*alpn},
			MinVersion:   tls.VersionTLS13,
		}
		ctx, cancel := context.WithTimeout(context.Background(), 10*time.Second)
		conn, err := quic.DialAddrContext(ctx, *addr, tconf, qconf)
		cancel()
		if err != nil {
			fail("dial:", err)
		}
		serve(conn, *push)
		return
	}

	tconf := &tls.Config{
		Certificates: []tls.Certificate{cert},
		ClientCAs:    pool,
		ClientAuth:   tls.RequireAndVerifyClientCert,
		NextProtos:   []string{*alpn},
		MinVersion:   tls.VersionTLS13,
	}
	ln, err := quic.ListenAddr(*listen, tconf, qconf)
	if err != nil {
		fail("listen:", err)
	}
	fmt.Printf("listening %s\n", ln.Addr())
	for {
		conn, err := ln.Accept(context.Background())
		if err != nil {
			fail("accept:", err)
		}
		go serve(conn, *push)
	}
}

func fail(what ...interface{}) {
	fmt.Fprintln(os.Stderr, what...)
	os.Exit(2)
}

func serve(conn quic.Connection, push int) {
	state := conn.ConnectionState().TLS
	name := "-"
	if len(state.PeerCertificates) > 0 {
		name = state.PeerCertificates[0].Subject.CommonName
	}
	fmt.Printf("connected %s %s\n", name, state.NegotiatedProtocol)
	go func() {
		if err := pushStream(conn, pattern(push)); err != nil {
			fmt.Printf("push failed: %v\n", err)
		} else {
			fmt.Println("push ok")
		}
	}()
	for {
		s, err := conn.AcceptStream(context.Background())
		if err != nil {
			fmt.Fprintln(os.Stderr, "connection ended:", err)
			return
		}
		go func() {
			if _, err := io.Copy(s, s); err != nil {
				fmt.Fprintf(os.Stderr, "echo stream %d: %v\n", s.StreamID(), err)
			}
			s.Close()
		}()
	}
}

// pushStream opens a stream, sends data and closes it, and expects the same
// bytes back.
func pushStream(conn quic.Connection, data []byte) error {
	ctx, cancel := context.WithTimeout(conn.Context(), 20*time.Second)
	defer cancel()
	s, err := conn.OpenStreamSync(ctx)
	if err != nil {
		return fmt.Errorf("open: %v", err)
	}
	s.SetDeadline(time.Now().Add(20 * time.Second))
	errc := make(chan error, 1)
	go func() {
		_, err := s.Write(data)
		s.Close()
		errc <- err
	}()
	back, err := ioutil.ReadAll(s)
	if werr := <-errc; werr != nil {
		return fmt.Errorf("write: %v", werr)
	}
	if err != nil {
		return fmt.Errorf("read: %v", err)
	}
	if !bytes.Equal(back, data) {
		return fmt.Errorf("%d bytes came back for %d sent", len(back), len(data))
	}
	return nil
}

// pattern is the byte sequence the tests expect on the pushed stream.
func pattern(size int) []byte {
	b := make([]byte, size)
	x := uint32(0x9e3779b9)
	for i := range b {
		x = x*1664525 + 1013904223
		b[i] = byte(x >> 24)
	}
	return b
}
