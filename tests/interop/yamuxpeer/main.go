// yamuxpeer is a test peer built on the reference Go yamux library. It dials
// the address it is given, runs a yamux session in the role it is given over
// that connection, and serves every stream the other side opens. The first
// line of a stream says what to do with it:
//
//	echo           send back everything read, until end of stream, then close
//	upload         close our direction at once, read to the end, then open a
//	               stream towards the other side carrying "fnv64a <hex> <n>\n"
//	open <n> <size>  open n streams at once, each sending size bytes of a
//	               pattern and closing, and check that each echoes them back;
//	               answer "ok\n" or the first failure
//	ping           ping the other side, answer "ok\n" or the error
//	goaway         send a go-away, answer "ok\n"
//
// The peer exits when the session ends.
package main

import (
	"bufio"
	"bytes"
	"flag"
	"fmt"
	"hash/fnv"
	"io"
	"io/ioutil"
	"net"
	"os"
	"strconv"
	"strings"
	"sync"
	"time"

	"github.com/hashicorp/yamux"
)

func main() {
	addr := flag.String("addr", "", "address to dial")
	role := flag.String("role", "server", "yamux role: server or client")
	flag.Parse()

	conn, err := net.Dial("tcp", *addr)
	if err != nil {
		fmt.Fprintln(os.Stderr, "dial:", err)
		os.Exit(2)
	}
	cfg := yamux.DefaultConfig()
	cfg.LogOutput = ioutil.Discard
	var sess *yamux.Session
	if *role == "client" {
		sess, err = yamux.Client(conn, cfg)
	} else {
		sess, err = yamux.Server(conn, cfg)
	}
	if err != nil {
		fmt.Fprintln(os.Stderr, "session:", err)
		os.Exit(2)
	}
	for {
		stream, err := sess.AcceptStream()
		if err != nil {
			return
		}
		go serve(sess, stream)
	}
}

func pattern(size int, seed int) []byte {
	b := make([]byte, size)
	x := uint32(seed)*2654435761 + 1
	for i := range b {
		x = x*1664525 + 1013904223
		b[i] = byte(x >> 24)
	}
	return b
}

func serve(sess *yamux.Session, stream *yamux.Stream) {
	r := bufio.NewReader(stream)
	line, err := r.ReadString('\n')
	if err != nil {
		stream.Close()
		return
	}
	fields := strings.Fields(line)
	if len(fields) == 0 {
		stream.Close()
		return
	}
	switch fields[0] {
	case "echo":
		io.Copy(stream, r)
		stream.Close()
	case "upload":
		stream.Close()
		h := fnv.New64a()
		n, err := io.Copy(h, r)
		result := fmt.Sprintf("fnv64a %016x %d\n", h.Sum64(), n)
		if err != nil {
			result = fmt.Sprintf("error %v\n", err)
		}
		out, err := sess.OpenStream()
		if err != nil {
			return
		}
		out.Write([]byte(result))
		out.Close()
	case "open":
		n, _ := strconv.Atoi(fields[1])
		size, _ := strconv.Atoi(fields[2])
		errs := make(chan error, n)
		var wg sync.WaitGroup
		for i := 0; i < n; i++ {
			wg.Add(1)
			go func(i int) {
				defer wg.Done()
				errs <- echoCheck(sess, pattern(size, i))
			}(i)
		}
		wg.Wait()
		close(errs)
		answer := "ok\n"
		for err := range errs {
			if err != nil {
				answer = err.Error() + "\n"
				break
			}
		}
		stream.Write([]byte(answer))
		stream.Close()
	case "ping":
		if _, err := sess.Ping(); err != nil {
			stream.Write([]byte(err.Error() + "\n"))
		} else {
			stream.Write([]byte("ok\n"))
		}
		stream.Close()
	case "goaway":
		sess.GoAway()
		stream.Write([]byte("ok\n"))
		stream.Close()
	default:
		stream.Close()
	}
}

// echoCheck opens a stream, sends data, closes it, and expects it back.
func echoCheck(sess *yamux.Session, data []byte) error {
	s, err := sess.OpenStream()
	if err != nil {
		return fmt.Errorf("open: %v", err)
	}
	s.SetDeadline(time.Now().Add(30 * time.Second))
	errc := make(chan error, 1)
	go func() {
		_, err := s.Write(data)
		s.Close()
		errc <- err
	}()
	back, err := ioutil.ReadAll(s)
	if werr := <-errc; werr != nil {
		return fmt.Errorf("write stream %d: %v", s.StreamID(), werr)
	}
	if err != nil {
		return fmt.Errorf("read stream %d: %v", s.StreamID(), err)
	}
	if !bytes.Equal(back, data) {
		return fmt.Errorf("stream %d: %d bytes came back for %d sent", s.StreamID(), len(back), len(data))
	}
	return nil
}
