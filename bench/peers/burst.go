// A burst of HTTP/2 requests fired at one instant on one warm connection, the way a Go program
// would do it with the standard library: one http.Client, a goroutine per request, time.Sleep
// until the instant. Each goroutine sends a follow-up request as soon as its reply is in.
//
//	burst ADDRESS PORT SNI CA_FILE PATH N T_UNIX_NS
//
// Prints "ready" once the connection is warm, then one line per request ("i k status") and
// "cpu_ns <user+system since ready>", then waits for its standard input to close, so that a
// benchmark can read counters of this process before its exit.
package main

import (
	"bufio"
	"context"
	"crypto/tls"
	"crypto/x509"
	"fmt"
	"io"
	"net"
	"net/http"
	"os"
	"strconv"
	"sync"
	"syscall"
	"time"
)

func cpuNs() int64 {
	var ru syscall.Rusage
	syscall.Getrusage(syscall.RUSAGE_SELF, &ru)
	return ru.Utime.Nano() + ru.Stime.Nano()
}

func main() {
	if len(os.Args) != 8 {
		fmt.Fprintln(os.Stderr, "usage: burst ADDRESS PORT SNI CA_FILE PATH N T_UNIX_NS")
		os.Exit(2)
	}
	address, port, sni, caFile, path := os.Args[1], os.Args[2], os.Args[3], os.Args[4], os.Args[5]
	n, _ := strconv.Atoi(os.Args[6])
	at, _ := strconv.ParseInt(os.Args[7], 10, 64)

	pem, err := os.ReadFile(caFile)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	roots := x509.NewCertPool()
	roots.AppendCertsFromPEM(pem)
	dialer := &net.Dialer{}
	transport := &http.Transport{
		TLSClientConfig:     &tls.Config{RootCAs: roots, ServerName: sni},
		ForceAttemptHTTP2:   true,
		MaxConnsPerHost:     1,
		MaxIdleConnsPerHost: 1,
		// Every request goes to the pinned address, whatever the URL's host resolves to.
		DialContext: func(ctx context.Context, network, _ string) (net.Conn, error) {
			return dialer.DialContext(ctx, network, net.JoinHostPort(address, port))
		},
	}
	client := &http.Client{Transport: transport}
	base := "https://" + sni + path

	get := func(url string) (int, error) {
		resp, err := client.Get(url)
		if err != nil {
			return 0, err
		}
		defer resp.Body.Close()
		io.Copy(io.Discard, resp.Body)
		if resp.ProtoMajor != 2 {
			return resp.StatusCode, fmt.Errorf("HTTP/%d.%d", resp.ProtoMajor, resp.ProtoMinor)
		}
		return resp.StatusCode, nil
	}
	if _, err := get(base + "&warm=1"); err != nil {
		fmt.Fprintln(os.Stderr, "warm-up:", err)
		os.Exit(1)
	}
	fmt.Println("ready")
	cpu0 := cpuNs()

	time.Sleep(time.Until(time.Unix(0, at)))
	status := make([][2]int, n)
	var wg sync.WaitGroup
	for i := 0; i < n; i++ {
		wg.Add(1)
		go func(i int) {
			defer wg.Done()
			url := base + "&i=" + strconv.Itoa(i)
			s, err := get(url + "&k=0")
			if err != nil {
				fmt.Fprintln(os.Stderr, err)
			}
			status[i][0] = s
			s, err = get(url + "&k=1")
			if err != nil {
				fmt.Fprintln(os.Stderr, err)
			}
			status[i][1] = s
		}(i)
	}
	wg.Wait()
	cpu := cpuNs() - cpu0
	out := bufio.NewWriter(os.Stdout)
	for i, s := range status {
		fmt.Fprintf(out, "%d 0 %d\n%d 1 %d\n", i, s[0], i, s[1])
	}
	fmt.Fprintf(out, "cpu_ns %d\n", cpu)
	out.Flush()
	io.Copy(io.Discard, os.Stdin)
}
