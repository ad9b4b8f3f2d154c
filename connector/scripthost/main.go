// The script host: a worker process of the connector agent that runs one script at a time, Go
// source in the yaegi interpreter or Starlark, and reaches the agent's services (database, HTTP,
// log, other functions, the script library) by calls over file descriptor 3.
//
// The agent starts it, sends a run, answers its host calls and reads the outcome; at a run's
// deadline, or when the worker's memory passes its limit, the agent kills it and starts another.
// The worker's standard output is the agent's: what a Go script prints goes there.
package main

import (
	"bufio"
	"fmt"
	"os"
	"runtime/debug"
	"strconv"
	"strings"
	"sync"
	"syscall"
)

// The worker dies with the agent's thread that started it (the agent's spawner lives as long as
// the agent), so a script stuck in a loop never outlives the agent. init runs on the main thread,
// the one the setting belongs to. A parent other than the agent (which names itself in
// SCRIPTHOST_AGENT_PID) means that the agent ended before the setting took hold. The agent may
// well be process 1 (in a container).
func init() {
	_, _, _ = syscall.RawSyscall(syscall.SYS_PRCTL, syscall.PR_SET_PDEATHSIG, uintptr(syscall.SIGKILL), 0)
	parent := os.Getppid()
	if agent, err := strconv.Atoi(os.Getenv("SCRIPTHOST_AGENT_PID")); err == nil && agent > 0 {
		if parent != agent {
			os.Exit(0)
		}
	} else if parent == 1 {
		os.Exit(0)
	}
}

// host is the worker's end of the link with the agent.
type host struct {
	in  *frameReader
	out *os.File
	mu  sync.Mutex // one host call at a time
}

func (h *host) send(e *encoder) error {
	_, err := h.out.Write(e.bytes())
	return err
}

// call makes one host call and waits for its answer. A broken link ends the worker: the agent is
// gone or has given up on the run.
func (h *host) call(name string, args []interface{}, s sink) (interface{}, error) {
	h.mu.Lock()
	defer h.mu.Unlock()
	e := newFrame(msgCall)
	e.str(name)
	e.u32(uint32(len(args)))
	for _, a := range args {
		if sv, ok := a.(wireValue); ok {
			sv.encode(e)
		} else {
			e.value(a)
		}
	}
	if e.err != nil {
		return nil, fmt.Errorf("%s: %w", strings.TrimPrefix(name, "lib."), e.err)
	}
	if err := h.send(e); err != nil {
		os.Exit(3)
	}
	kind, d, err := h.in.next()
	if err != nil || kind != msgAnswer {
		os.Exit(3)
	}
	ok, err := d.u8()
	if err != nil {
		os.Exit(3)
	}
	if ok == 0 {
		text, _ := d.str()
		return nil, hostError(text)
	}
	// The answer's frame was read whole, so a value this side cannot take (nested past the limit,
	// as FromJSON of a deep document gives) fails this call only; the link stays in step.
	v, err := d.value(s)
	if err != nil {
		return nil, fmt.Errorf("%s: %v", strings.TrimPrefix(name, "lib."), err)
	}
	return v, nil
}

// wireValue is a value that writes itself (Starlark values keep their dict order this way).
type wireValue interface{ encode(e *encoder) }

// hostError carries the text of an error of the agent unchanged.
type hostError string

func (e hostError) Error() string { return string(e) }

// run is one script run as the agent sent it.
type run struct {
	language string
	code     string
	timeout  int64    // milliseconds left until the deadline
	params   *decoder // the parameters, decoded by the engine into its own values
}

func main() {
	// The agent kills a worker whose resident memory passes its limit; runaway recursion ends
	// the worker once its stack reaches the same size.
	stack := 256 << 20
	if mib, err := strconv.Atoi(os.Getenv("SCRIPTHOST_MEMORY_MIB")); err == nil && mib > 0 && mib<<20 < stack {
		stack = mib << 20
	}
	debug.SetMaxStack(stack)
	link := os.NewFile(3, "agent")
	if link == nil {
		fmt.Fprintln(os.Stderr, "scripthost: started without the agent's link (descriptor 3)")
		os.Exit(2)
	}
	h := &host{in: &frameReader{r: bufio.NewReaderSize(link, 64<<10)}, out: link}
	if err := h.send(newFrame(msgHello)); err != nil {
		os.Exit(3)
	}
	for {
		kind, d, err := h.in.next()
		if err != nil {
			os.Exit(0) // the agent closed the link
		}
		if kind != msgRun {
			fmt.Fprintf(os.Stderr, "scripthost: unexpected message %q\n", kind)
			os.Exit(2)
		}
		// Tells the agent that this worker took the run: a worker that dies before saying so ran
		// none of it, and the agent hands the run to another worker.
		if err := h.send(newFrame(msgTaken)); err != nil {
			os.Exit(3)
		}
		r, err := readRun(d)
		var result wireValue
		if err == nil {
			switch r.language {
			case "go":
				result, err = runGo(h, r)
			case "python":
				result, err = runStarlark(h, r)
			default:
				err = fmt.Errorf("linguagem não suportada: %s", r.language)
			}
		}
		e := newFrame(msgDone)
		if err == nil {
			if err = encodeResult(e, result); err != nil {
				e = newFrame(msgDone)
			}
		}
		if err != nil {
			e.u8(0)
			e.str(err.Error())
		}
		if err := h.send(e); err != nil {
			os.Exit(3)
		}
	}
}

// encodeResult writes a run's result. Writing it calls the script's own methods (Error of an error
// value), so a panic there fails the run like a panic in the script, and the worker lives on.
func encodeResult(e *encoder, result wireValue) (err error) {
	defer func() {
		if p := recover(); p != nil {
			err = fmt.Errorf("panic no script Go: %v", p)
		}
	}()
	e.u8(1)
	if result == nil {
		e.u8(tagAbsent)
	} else {
		result.encode(e)
	}
	if e.err != nil {
		return fmt.Errorf("resultado: %v", e.err)
	}
	return nil
}

func readRun(d *decoder) (*run, error) {
	r := &run{}
	var err error
	if r.language, err = d.str(); err != nil {
		return nil, err
	}
	if r.code, err = d.str(); err != nil {
		return nil, err
	}
	t, err := d.u64()
	if err != nil {
		return nil, err
	}
	r.timeout = int64(t)
	r.params = d
	return r, nil
}

// goValue wraps a Go value for the wire.
type goValue struct{ v interface{} }

func (g goValue) encode(e *encoder) { e.value(g.v) }
