package main

// The framed, typed encoding spoken with the agent over file descriptor 3.
//
// Frame: 4-byte little-endian length of what follows, one byte of message type, the body.
// Texts are a 4-byte length and the bytes. Values are a tag byte and the tag's data; the tags and
// their meaning are the agent's (connector/scripting/detail/wire.hpp) and must stay in step.

import (
	"bufio"
	"encoding/binary"
	"encoding/json"
	"errors"
	"fmt"
	"io"
	"math"
	"math/big"
	"reflect"
	"sort"
)

// Message types.
const (
	msgHello  = 'H' // worker -> agent: ready
	msgRun    = 'R' // agent -> worker: language, code, parameters, time-out
	msgTaken  = 'T' // worker -> agent: the run arrived and starts (nothing else)
	msgCall   = 'C' // worker -> agent: host call: name, arguments
	msgAnswer = 'A' // agent -> worker: answer of a host call
	msgDone   = 'D' // worker -> agent: outcome of the run
)

// Value tags.
const (
	tagAbsent     = 0
	tagFalse      = 1
	tagTrue       = 2
	tagInt        = 3
	tagUint       = 4
	tagFloat      = 5
	tagText       = 6
	tagBytes      = 7
	tagList       = 8
	tagTextList   = 9
	tagRowList    = 10
	tagAbsentList = 11 // then one byte: 0 any, 1 texts, 2 rows
	tagRow        = 12
	tagBigInt     = 13 // decimal digits
	tagOther      = 14 // text form, then one byte saying whether a JSON form follows
	tagFloat32    = 15 // the 4 bytes of a 32-bit float (its text forms are its own)
	tagNarrowInt  = 16 // one byte of width (8 or 16), then 8 bytes: the library counts these apart
)

// Frames larger than this are refused (a corrupt length must not allocate gigabytes).
const maxFrame = 512 << 20

// Values nested deeper than this are refused.
const maxDepth = 1000

var errTooDeep = fmt.Errorf("valor aninhado fundo demais (mais de %d níveis)", maxDepth)

type frameReader struct{ r *bufio.Reader }

func (f *frameReader) next() (byte, *decoder, error) {
	var head [5]byte
	if _, err := io.ReadFull(f.r, head[:]); err != nil {
		return 0, nil, err
	}
	n := binary.LittleEndian.Uint32(head[:4])
	if n < 1 || n > maxFrame {
		return 0, nil, fmt.Errorf("quadro de tamanho inválido: %d", n)
	}
	body := make([]byte, n-1)
	if _, err := io.ReadFull(f.r, body); err != nil {
		return 0, nil, err
	}
	return head[4], &decoder{b: body}, nil
}

// encoder builds one frame. A value nested past the limit (or holding itself) is not written: err
// says so, and the frame must not be sent.
type encoder struct {
	b     []byte
	depth int
	err   error
}

// enter starts a list or row one level deeper; past the limit it fails the encoding.
func (e *encoder) enter() bool {
	if e.depth++; e.depth > maxDepth {
		e.err = errTooDeep
	}
	return e.err == nil
}

func (e *encoder) leave() { e.depth-- }

func newFrame(kind byte) *encoder {
	e := &encoder{b: make([]byte, 5, 256)}
	e.b[4] = kind
	return e
}

func (e *encoder) bytes() []byte {
	binary.LittleEndian.PutUint32(e.b[:4], uint32(len(e.b)-4))
	return e.b
}

func (e *encoder) u8(v byte)    { e.b = append(e.b, v) }
func (e *encoder) u32(v uint32) { e.b = binary.LittleEndian.AppendUint32(e.b, v) }
func (e *encoder) u64(v uint64) { e.b = binary.LittleEndian.AppendUint64(e.b, v) }
func (e *encoder) str(s string) { e.u32(uint32(len(s))); e.b = append(e.b, s...) }

func (e *encoder) other(text string, js []byte) {
	e.u8(tagOther)
	e.str(text)
	if js == nil {
		e.u8(0)
		return
	}
	e.u8(1)
	e.str(string(js))
}

// value writes a Go value (what Go scripts and the host exchange).
func (e *encoder) value(v interface{}) {
	if e.err != nil {
		return
	}
	switch x := v.(type) {
	case nil:
		e.u8(tagAbsent)
	case bool:
		if x {
			e.u8(tagTrue)
		} else {
			e.u8(tagFalse)
		}
	case int:
		e.int(int64(x))
	case int64:
		e.int(x)
	case int32:
		e.int(int64(x))
	case int16:
		e.narrow(int64(x), 16)
	case int8:
		e.narrow(int64(x), 8)
	case uint:
		e.uint(uint64(x))
	case uint64:
		e.uint(x)
	case uint32:
		e.uint(uint64(x))
	case uint16:
		e.uint(uint64(x))
	case uint8:
		e.uint(uint64(x))
	case float64:
		e.float(x)
	case float32:
		e.float32(x)
	case string:
		e.u8(tagText)
		e.str(x)
	case []byte:
		e.u8(tagBytes)
		e.str(string(x))
	case *big.Int:
		if x.IsInt64() {
			e.int(x.Int64())
		} else {
			e.u8(tagBigInt)
			e.str(x.String())
		}
	case []interface{}:
		if x == nil {
			e.u8(tagAbsentList)
			e.u8(0)
			return
		}
		if !e.enter() {
			return
		}
		defer e.leave()
		e.u8(tagList)
		e.u32(uint32(len(x)))
		for _, it := range x {
			e.value(it)
		}
	case []string:
		if x == nil {
			e.u8(tagAbsentList)
			e.u8(1)
			return
		}
		e.u8(tagTextList)
		e.u32(uint32(len(x)))
		for _, it := range x {
			e.u8(tagText)
			e.str(it)
		}
	case []map[string]interface{}:
		if x == nil {
			e.u8(tagAbsentList)
			e.u8(2)
			return
		}
		if !e.enter() {
			return
		}
		defer e.leave()
		e.u8(tagRowList)
		e.u32(uint32(len(x)))
		for _, it := range x {
			e.row(it)
		}
	case map[string]interface{}:
		e.row(x)
	case wireValue:
		x.encode(e)
	case error:
		e.other(x.Error(), nil)
	default:
		e.reflected(v)
	}
}

func (e *encoder) int(v int64) { e.u8(tagInt); e.u64(uint64(v)) }
func (e *encoder) narrow(v int64, bits byte) {
	e.u8(tagNarrowInt)
	e.u8(bits)
	e.u64(uint64(v))
}
func (e *encoder) uint(v uint64) {
	e.u8(tagUint)
	e.u64(v)
}
func (e *encoder) float(v float64) { e.u8(tagFloat); e.u64(math.Float64bits(v)) }
func (e *encoder) float32(v float32) {
	e.u8(tagFloat32)
	e.u32(math.Float32bits(v))
}

// row writes a map with its keys in ascending order (Go maps keep none).
func (e *encoder) row(m map[string]interface{}) {
	if m == nil {
		e.u8(tagAbsent)
		return
	}
	if !e.enter() {
		return
	}
	defer e.leave()
	keys := make([]string, 0, len(m))
	for k := range m {
		keys = append(keys, k)
	}
	sort.Strings(keys)
	e.u8(tagRow)
	e.u32(uint32(len(keys)))
	for _, k := range keys {
		e.str(k)
		e.value(m[k])
	}
}

// reflected writes values of other Go types: maps with text keys become rows, slices lists, and
// anything else its text form (and its JSON form when it has one).
func (e *encoder) reflected(v interface{}) {
	rv := reflect.ValueOf(v)
	switch rv.Kind() {
	case reflect.Bool, reflect.String, reflect.Float32, reflect.Float64,
		reflect.Int, reflect.Int8, reflect.Int16, reflect.Int32, reflect.Int64,
		reflect.Uint, reflect.Uint8, reflect.Uint16, reflect.Uint32, reflect.Uint64:
		// A named number with a text form of its own (time.Duration, time.Month, time.Weekday)
		// is another value to the library: that text, and its number as its JSON form.
		if _, ok := v.(fmt.Stringer); ok {
			js, err := json.Marshal(v)
			if err != nil {
				js = nil
			}
			e.other(fmt.Sprint(v), js)
			return
		}
	}
	switch rv.Kind() {
	case reflect.Map:
		if rv.Type().Key().Kind() == reflect.String {
			if rv.IsNil() {
				e.u8(tagAbsent)
				return
			}
			if !e.enter() {
				return
			}
			defer e.leave()
			keys := rv.MapKeys()
			sort.Slice(keys, func(i, j int) bool { return keys[i].String() < keys[j].String() })
			e.u8(tagRow)
			e.u32(uint32(len(keys)))
			for _, k := range keys {
				e.str(k.String())
				e.value(rv.MapIndex(k).Interface())
			}
			return
		}
	case reflect.Slice, reflect.Array:
		if rv.Kind() == reflect.Slice && rv.IsNil() {
			e.u8(tagAbsentList)
			e.u8(0)
			return
		}
		if !e.enter() {
			return
		}
		defer e.leave()
		e.u8(tagList)
		e.u32(uint32(rv.Len()))
		for i := 0; i < rv.Len(); i++ {
			e.value(rv.Index(i).Interface())
		}
		return
	case reflect.Pointer, reflect.Interface:
		if rv.IsNil() {
			e.u8(tagAbsent)
			return
		}
	case reflect.Bool:
		e.value(rv.Bool())
		return
	case reflect.Int8:
		e.narrow(rv.Int(), 8)
		return
	case reflect.Int16:
		e.narrow(rv.Int(), 16)
		return
	case reflect.Int, reflect.Int32, reflect.Int64:
		e.int(rv.Int())
		return
	case reflect.Uint, reflect.Uint8, reflect.Uint16, reflect.Uint32, reflect.Uint64:
		e.uint(rv.Uint())
		return
	case reflect.Float32:
		e.float32(float32(rv.Float()))
		return
	case reflect.Float64:
		e.float(rv.Float())
		return
	case reflect.String:
		e.u8(tagText)
		e.str(rv.String())
		return
	}
	js, err := json.Marshal(v)
	if err != nil {
		js = nil
	}
	e.other(fmt.Sprint(v), js)
}

// decoder reads one frame's body.
type decoder struct {
	b     []byte
	depth int
}

var errShort = errors.New("quadro truncado")

func (d *decoder) u8() (byte, error) {
	if len(d.b) < 1 {
		return 0, errShort
	}
	v := d.b[0]
	d.b = d.b[1:]
	return v, nil
}

func (d *decoder) u32() (uint32, error) {
	if len(d.b) < 4 {
		return 0, errShort
	}
	v := binary.LittleEndian.Uint32(d.b)
	d.b = d.b[4:]
	return v, nil
}

func (d *decoder) u64() (uint64, error) {
	if len(d.b) < 8 {
		return 0, errShort
	}
	v := binary.LittleEndian.Uint64(d.b)
	d.b = d.b[8:]
	return v, nil
}

func (d *decoder) str() (string, error) {
	n, err := d.u32()
	if err != nil {
		return "", err
	}
	if uint64(n) > uint64(len(d.b)) {
		return "", errShort
	}
	s := string(d.b[:n])
	d.b = d.b[n:]
	return s, nil
}

// count reads an element count no larger than what the rest of the frame can hold.
func (d *decoder) count() (int, error) {
	n, err := d.u32()
	if err != nil {
		return 0, err
	}
	if uint64(n) > uint64(len(d.b)) {
		return 0, errShort
	}
	return int(n), nil
}

// sink receives decoded values: one for Go scripts, one for Starlark.
type sink interface {
	absent() interface{}
	boolean(bool) interface{}
	integer(int64) interface{}
	narrow(v int64, bits byte) interface{}
	unsigned(uint64) interface{}
	bigint(string) interface{}
	float(float64) interface{}
	float32(float32) interface{}
	text(string) interface{}
	bytes(string) interface{}
	list(items []interface{}, of byte) interface{}
	absentList(of byte) interface{}
	row(keys []string, vals []interface{}) interface{}
	other(text string, js string, hasJSON bool) interface{}
}

func (d *decoder) value(s sink) (interface{}, error) {
	tag, err := d.u8()
	if err != nil {
		return nil, err
	}
	switch tag {
	case tagAbsent:
		return s.absent(), nil
	case tagFalse, tagTrue:
		return s.boolean(tag == tagTrue), nil
	case tagInt:
		v, err := d.u64()
		return s.integer(int64(v)), err
	case tagNarrowInt:
		bits, err := d.u8()
		if err != nil {
			return nil, err
		}
		v, err := d.u64()
		return s.narrow(int64(v), bits), err
	case tagUint:
		v, err := d.u64()
		return s.unsigned(v), err
	case tagFloat:
		v, err := d.u64()
		return s.float(math.Float64frombits(v)), err
	case tagFloat32:
		v, err := d.u32()
		return s.float32(math.Float32frombits(v)), err
	case tagText:
		v, err := d.str()
		return s.text(v), err
	case tagBytes:
		v, err := d.str()
		return s.bytes(v), err
	case tagBigInt:
		v, err := d.str()
		return s.bigint(v), err
	case tagAbsentList:
		of, err := d.u8()
		return s.absentList(of), err
	case tagList, tagTextList, tagRowList:
		n, err := d.count()
		if err != nil {
			return nil, err
		}
		if d.depth++; d.depth > maxDepth {
			return nil, errTooDeep
		}
		items := make([]interface{}, n)
		for i := range items {
			if items[i], err = d.value(s); err != nil {
				return nil, err
			}
		}
		d.depth--
		return s.list(items, tag-tagList), nil
	case tagRow:
		n, err := d.count()
		if err != nil {
			return nil, err
		}
		if d.depth++; d.depth > maxDepth {
			return nil, errTooDeep
		}
		keys := make([]string, n)
		vals := make([]interface{}, n)
		for i := 0; i < n; i++ {
			if keys[i], err = d.str(); err != nil {
				return nil, err
			}
			if vals[i], err = d.value(s); err != nil {
				return nil, err
			}
		}
		d.depth--
		return s.row(keys, vals), nil
	case tagOther:
		text, err := d.str()
		if err != nil {
			return nil, err
		}
		has, err := d.u8()
		if err != nil {
			return nil, err
		}
		js := ""
		if has != 0 {
			if js, err = d.str(); err != nil {
				return nil, err
			}
		}
		return s.other(text, js, has != 0), nil
	}
	return nil, fmt.Errorf("tipo de valor desconhecido: %d", tag)
}

// goSink builds the values Go scripts see: rows as map[string]interface{}, row lists as
// []map[string]interface{}, lists of texts as []string.
type goSink struct{}

func (goSink) absent() interface{}         { return nil }
func (goSink) boolean(b bool) interface{}  { return b }
func (goSink) integer(v int64) interface{} { return v }
func (goSink) narrow(v int64, bits byte) interface{} {
	if bits == 8 {
		return int8(v)
	}
	return int16(v)
}
func (goSink) unsigned(v uint64) interface{} { return v }
func (goSink) bigint(s string) interface{} {
	b, ok := new(big.Int).SetString(s, 10)
	if !ok {
		return s
	}
	return b
}
func (goSink) float(v float64) interface{}   { return v }
func (goSink) float32(v float32) interface{} { return v }
func (goSink) text(s string) interface{}     { return s }
func (goSink) bytes(s string) interface{}    { return []byte(s) }
func (goSink) list(items []interface{}, of byte) interface{} {
	switch of {
	case 1:
		out := make([]string, len(items))
		for i, it := range items {
			out[i], _ = it.(string)
		}
		return out
	case 2:
		out := make([]map[string]interface{}, len(items))
		for i, it := range items {
			out[i], _ = it.(map[string]interface{})
		}
		return out
	}
	return items
}
func (goSink) absentList(of byte) interface{} {
	switch of {
	case 1:
		return []string(nil)
	case 2:
		return []map[string]interface{}(nil)
	}
	return []interface{}(nil)
}
func (goSink) row(keys []string, vals []interface{}) interface{} {
	m := make(map[string]interface{}, len(keys))
	for i, k := range keys {
		m[k] = vals[i]
	}
	return m
}
func (goSink) other(text string, js string, hasJSON bool) interface{} { return text }
