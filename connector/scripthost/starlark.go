package main

// Starlark scripts (the language key "python"): 70 predeclared names, the file "script.star", the
// global `result` as the run's result, and the value conversions between the host and Starlark.

import (
	"errors"
	"fmt"
	"math"
	"math/big"
	"sort"
	"strconv"
	"strings"
	"time"
	"unicode/utf8"

	"go.starlark.net/starlark"
)

// ---- host values as the Starlark side holds them (what starlarkToGo gives): nil, bool, int64,
// uint64, *big.Int, float64, string, []interface{} and *ordRow.

// ordRow is a map from text to host value that keeps its keys in order.
type ordRow struct {
	keys []string
	vals []interface{}
}

func (r *ordRow) encode(e *encoder) {
	if e.err != nil || !e.enter() {
		return
	}
	defer e.leave()
	e.u8(tagRow)
	e.u32(uint32(len(r.keys)))
	for i, k := range r.keys {
		e.str(k)
		e.value(r.vals[i])
	}
}

// rowList is a list of rows sent as a row list (the library's row functions take one).
type rowList []*ordRow

func (l rowList) encode(e *encoder) {
	if e.err != nil || !e.enter() {
		return
	}
	defer e.leave()
	e.u8(tagRowList)
	e.u32(uint32(len(l)))
	for _, r := range l {
		r.encode(e)
	}
}

// treeSink decodes the agent's values into host values of this side.
type treeSink struct{}

func (treeSink) absent() interface{}                   { return nil }
func (treeSink) boolean(b bool) interface{}            { return b }
func (treeSink) integer(v int64) interface{}           { return v }
func (treeSink) narrow(v int64, bits byte) interface{} { return v }
func (treeSink) unsigned(v uint64) interface{}         { return v }
func (treeSink) bigint(s string) interface{} {
	if b, ok := new(big.Int).SetString(s, 10); ok {
		return b
	}
	return s
}
func (treeSink) float(v float64) interface{}                   { return v }
func (treeSink) float32(v float32) interface{}                 { return float64(v) }
func (treeSink) text(s string) interface{}                     { return s }
func (treeSink) bytes(s string) interface{}                    { return s }
func (treeSink) list(items []interface{}, of byte) interface{} { return items }
func (treeSink) absentList(of byte) interface{}                { return []interface{}(nil) }
func (treeSink) row(keys []string, vals []interface{}) interface{} {
	return &ordRow{keys: keys, vals: vals}
}
func (treeSink) other(text string, js string, hasJSON bool) interface{} { return text }

// goToStarlark converts a host value.
func goToStarlark(v interface{}) starlark.Value {
	switch x := v.(type) {
	case nil:
		return starlark.None
	case bool:
		return starlark.Bool(x)
	case int64:
		return starlark.MakeInt64(x)
	case uint64:
		return starlark.MakeUint64(x)
	case *big.Int:
		return starlark.MakeBigInt(x)
	case float64:
		return starlark.Float(x)
	case string:
		return starlark.String(x)
	case []interface{}:
		elems := make([]starlark.Value, len(x))
		for i, it := range x {
			elems[i] = goToStarlark(it)
		}
		return starlark.NewList(elems)
	case *ordRow:
		d := starlark.NewDict(len(x.keys))
		for i, k := range x.keys {
			_ = d.SetKey(starlark.String(k), goToStarlark(x.vals[i]))
		}
		return d
	}
	return starlark.String(fmt.Sprint(v))
}

// tooDeep stands for a value nested past the limit (a list or dict that holds itself, say): it
// fails the encoding of whatever holds it.
type tooDeep struct{}

func (tooDeep) encode(e *encoder) { e.err = errTooDeep }

// starlarkToGo converts a Starlark value; an int outside the signed 64-bit range gives 0.
func starlarkToGo(v starlark.Value) interface{} { return starlarkToGoAt(v, 0, new(bool)) }

// starlarkToGoAt converts a value found at depth; once one is past the limit (`over`), the rest
// are not looked at, so a list that holds itself several times takes no time either.
func starlarkToGoAt(v starlark.Value, depth int, over *bool) interface{} {
	if *over || depth > maxDepth {
		*over = true
		return tooDeep{}
	}
	switch x := v.(type) {
	case starlark.NoneType:
		return nil
	case starlark.Bool:
		return bool(x)
	case starlark.Int:
		i, ok := x.Int64()
		if !ok {
			return int64(0)
		}
		return i
	case starlark.Float:
		return float64(x)
	case starlark.String:
		return string(x)
	case *starlark.List:
		out := make([]interface{}, x.Len())
		for i := range out {
			out[i] = starlarkToGoAt(x.Index(i), depth+1, over)
		}
		return out
	case starlark.Tuple:
		out := make([]interface{}, len(x))
		for i := range out {
			out[i] = starlarkToGoAt(x[i], depth+1, over)
		}
		return out
	case *starlark.Dict:
		return dictToRowAt(x, depth, over)
	}
	return v.String()
}

func dictToRow(d *starlark.Dict) *ordRow { return dictToRowAt(d, 0, new(bool)) }

func dictToRowAt(d *starlark.Dict, depth int, over *bool) *ordRow {
	items := d.Items()
	r := &ordRow{keys: make([]string, 0, len(items)), vals: make([]interface{}, 0, len(items))}
	for _, kv := range items {
		if k, ok := kv[0].(starlark.String); ok {
			r.keys = append(r.keys, string(k))
			r.vals = append(r.vals, starlarkToGoAt(kv[1], depth+1, over))
		}
	}
	return r
}

func starlarkToInt64(v starlark.Value) int64 {
	switch x := v.(type) {
	case starlark.Int:
		i, ok := x.Int64()
		if !ok {
			return 0
		}
		return i
	case starlark.Float:
		f := math.Trunc(float64(x))
		if f != f || f >= 9.223372036854775807e18 || f < -9.223372036854775808e18 {
			return 0
		}
		return int64(f)
	}
	return 0
}

func starlarkToFloat64(v starlark.Value) float64 {
	switch x := v.(type) {
	case starlark.Float:
		return float64(x)
	case starlark.Int:
		i, ok := x.Int64()
		if !ok {
			return 0
		}
		return float64(i)
	}
	return 0
}

// extractStarlarkHeaders gives a row of the dict's text-keyed entries (the agent writes each
// value in its default text form), or nil when the value is no dict.
func extractStarlarkHeaders(v starlark.Value) interface{} {
	d, ok := v.(*starlark.Dict)
	if !ok {
		return nil
	}
	return dictToRow(d)
}

// ---- JSON writer

func starlarkToJSONString(v starlark.Value) (string, error) {
	var b strings.Builder
	if err := writeStarJSON(&b, v, 0); err != nil {
		return "", err
	}
	return b.String(), nil
}

func writeStarJSON(b *strings.Builder, v starlark.Value, depth int) error {
	if depth > maxDepth {
		return errors.New("json: valor aninhado fundo demais")
	}
	switch x := v.(type) {
	case starlark.NoneType:
		b.WriteString("null")
	case starlark.Bool:
		b.WriteString(strconv.FormatBool(bool(x)))
	case starlark.Int:
		b.WriteString(x.String())
	case starlark.Float:
		return writeJSONFloat(b, float64(x))
	case starlark.String:
		writeJSONString(b, string(x))
	case *starlark.List:
		b.WriteByte('[')
		for i := 0; i < x.Len(); i++ {
			if i > 0 {
				b.WriteByte(',')
			}
			if err := writeStarJSON(b, x.Index(i), depth+1); err != nil {
				return err
			}
		}
		b.WriteByte(']')
	case *starlark.Dict:
		b.WriteByte('{')
		for i, kv := range x.Items() {
			if i > 0 {
				b.WriteByte(',')
			}
			if k, ok := kv[0].(starlark.String); ok {
				writeJSONString(b, string(k))
			} else {
				writeJSONString(b, kv[0].String())
			}
			b.WriteByte(':')
			if err := writeStarJSON(b, kv[1], depth+1); err != nil {
				return err
			}
		}
		b.WriteByte('}')
	default:
		return writeHostJSON(b, starlarkToGo(v), depth)
	}
	return nil
}

// writeHostJSON writes a host value as a standard JSON encoder does: rows with sorted keys.
func writeHostJSON(b *strings.Builder, v interface{}, depth int) error {
	if depth > maxDepth {
		return errors.New("json: valor aninhado fundo demais")
	}
	switch x := v.(type) {
	case nil:
		b.WriteString("null")
	case bool:
		b.WriteString(strconv.FormatBool(x))
	case int64:
		b.WriteString(strconv.FormatInt(x, 10))
	case float64:
		return writeJSONFloat(b, x)
	case string:
		writeJSONString(b, x)
	case []interface{}:
		b.WriteByte('[')
		for i, it := range x {
			if i > 0 {
				b.WriteByte(',')
			}
			if err := writeHostJSON(b, it, depth+1); err != nil {
				return err
			}
		}
		b.WriteByte(']')
	case *ordRow:
		idx := make([]int, len(x.keys))
		for i := range idx {
			idx[i] = i
		}
		sort.SliceStable(idx, func(i, j int) bool { return x.keys[idx[i]] < x.keys[idx[j]] })
		b.WriteByte('{')
		for n, i := range idx {
			if n > 0 {
				b.WriteByte(',')
			}
			writeJSONString(b, x.keys[i])
			b.WriteByte(':')
			if err := writeHostJSON(b, x.vals[i], depth+1); err != nil {
				return err
			}
		}
		b.WriteByte('}')
	default:
		writeJSONString(b, fmt.Sprint(v))
	}
	return nil
}

func writeJSONFloat(b *strings.Builder, f float64) error {
	if math.IsNaN(f) || math.IsInf(f, 0) {
		return fmt.Errorf("json: unsupported value: %s", strconv.FormatFloat(f, 'g', -1, 64))
	}
	abs := math.Abs(f)
	format := byte('f')
	if abs != 0 && (abs < 1e-6 || abs >= 1e21) {
		format = 'e'
	}
	s := strconv.FormatFloat(f, format, -1, 64)
	if format == 'e' {
		// 1e-07 -> 1e-7
		if n := len(s); n >= 4 && s[n-4] == 'e' && s[n-3] == '-' && s[n-2] == '0' {
			s = s[:n-2] + s[n-1:]
		}
	}
	b.WriteString(s)
	return nil
}

const hexDigits = "0123456789abcdef"

func writeJSONString(b *strings.Builder, s string) {
	b.WriteByte('"')
	for i := 0; i < len(s); {
		c := s[i]
		if c < utf8.RuneSelf {
			switch {
			case c == '"':
				b.WriteString(`\"`)
			case c == '\\':
				b.WriteString(`\\`)
			case c == '\b':
				b.WriteString(`\b`)
			case c == '\f':
				b.WriteString(`\f`)
			case c == '\n':
				b.WriteString(`\n`)
			case c == '\r':
				b.WriteString(`\r`)
			case c == '\t':
				b.WriteString(`\t`)
			case c < 0x20 || c == '<' || c == '>' || c == '&':
				b.WriteString(`\u00`)
				b.WriteByte(hexDigits[c>>4])
				b.WriteByte(hexDigits[c&0xf])
			default:
				b.WriteByte(c)
			}
			i++
			continue
		}
		r, size := utf8.DecodeRuneInString(s[i:])
		switch {
		case r == utf8.RuneError && size == 1:
			b.WriteString("\ufffd")
		case r == 0x2028:
			b.WriteString(`\u2028`)
		case r == 0x2029:
			b.WriteString(`\u2029`)
		default:
			b.WriteString(s[i : i+size])
		}
		i += size
	}
	b.WriteByte('"')
}

// ---- the run

// starResult is the run's result: a dict in its own order, or {"result": value}.
type starResult struct{ row *ordRow }

func (r starResult) encode(e *encoder) { r.row.encode(e) }

func runStarlark(h *host, r *run) (wireValue, error) {
	pv, err := r.params.value(treeSink{})
	if err != nil {
		return nil, fmt.Errorf("parâmetros ilegíveis: %v", err)
	}
	params, _ := pv.(*ordRow)
	thread := &starlark.Thread{Name: "script"}
	// The agent kills the worker at the deadline; cancelling a little later is the worker's own
	// guard should that kill not come.
	if r.timeout > 0 {
		grace := 100*time.Millisecond + time.Duration(r.timeout)*time.Millisecond/10
		timer := time.AfterFunc(time.Duration(r.timeout)*time.Millisecond+grace, func() { thread.Cancel("timeout") })
		defer timer.Stop()
	}
	globals, err := starlark.ExecFile(thread, "script.star", r.code, predeclared(h, params))
	if err != nil {
		return nil, fmt.Errorf("erro ao executar script Python: %v", err)
	}
	v, ok := globals["result"]
	if !ok {
		return nil, errors.New("script Python deve definir variável 'result' com o resultado")
	}
	if d, ok := v.(*starlark.Dict); ok {
		return starResult{dictToRow(d)}, nil
	}
	return starResult{&ordRow{keys: []string{"result"}, vals: []interface{}{starlarkToGo(v)}}}, nil
}
