package main

// Tests of the parts of the worker that a script cannot observe from the agent: the exact
// template, the table of predeclared names, the wire codec round trip and the JSON writer.

import (
	"bufio"
	"bytes"
	"math"
	"math/big"
	"os"
	"reflect"
	"strings"
	"testing"

	"go.starlark.net/starlark"
)

func TestTemplateLayout(t *testing.T) {
	full := templateHead + insertionPoint + templateTail
	if len(full) != 2661 {
		t.Fatalf("template has %d bytes, want 2661", len(full))
	}
	lines := strings.Split(strings.TrimSuffix(full, "\n"), "\n")
	if len(lines) != 105 {
		t.Fatalf("template has %d lines, want 105", len(lines))
	}
	want := map[int]string{
		1: "", 2: "package main", 3: "", 4: "import (", 5: "\t\"fmt\"", 6: "\t\"time\"", 8: ")", 9: "",
		10: "func Execute() (map[string]interface{}, error) {", 12: "\t// Sistema/Debug", 13: "\tGetParam := api.GetParam",
		92: "\tMax := api.Max", 93: "", 102: "", 104: "\t%s", 105: "}",
	}
	for n, text := range want {
		if lines[n-1] != text {
			t.Errorf("line %d is %q, want %q", n, lines[n-1], text)
		}
	}
	if !strings.HasSuffix(lines[6], "/api\"") {
		t.Errorf("line 7 is %q, want the API package's import", lines[6])
	}
	names := 0
	for _, g := range apiGroups {
		names += len(g.names)
	}
	if names != 68 {
		t.Errorf("%d API names, want 68", names)
	}
	table := apiTable(nil, nil)
	if len(table) != 68 {
		t.Errorf("API table has %d members, want 68", len(table))
	}
	for _, g := range apiGroups {
		for _, n := range g.names {
			if _, ok := table[n]; !ok {
				t.Errorf("API table lacks %s", n)
			}
		}
	}
}

func TestPredeclaredNames(t *testing.T) {
	d := predeclared(nil, nil)
	if len(predeclaredOrder) != 70 || len(d) != 70 {
		t.Fatalf("%d names in order, %d predeclared; want 70", len(predeclaredOrder), len(d))
	}
	for _, name := range predeclaredOrder {
		v := d[name]
		if b, ok := v.(*starlark.Builtin); ok {
			if b.Name() != name {
				t.Errorf("builtin %s carries the name %s", name, b.Name())
			}
		} else if name != "True" && name != "False" && name != "None" {
			t.Errorf("%s is %v, not a builtin", name, v)
		}
	}
}

func TestWireRoundTrip(t *testing.T) {
	big70, _ := new(big.Int).SetString("1180591620717411303424", 10)
	values := []interface{}{
		nil, true, false, int64(-5), uint64(math.MaxUint64), 2.5, math.Inf(-1), float32(0.1), "ação", []byte{0, 1, 2},
		[]interface{}{int64(1), "a", nil}, []string{"x", "y"}, []map[string]interface{}{{"k": int64(1)}},
		map[string]interface{}{"b": int64(1), "a": []interface{}{}}, big70,
		[]interface{}(nil), []string(nil), int8(-3), int16(300), []interface{}{int8(1), int16(-2)},
	}
	for _, v := range values {
		e := newFrame(msgAnswer)
		e.value(v)
		frame := e.bytes()
		r := &frameReader{r: bufioReader(frame)}
		kind, d, err := r.next()
		if err != nil || kind != msgAnswer {
			t.Fatalf("%v: frame not read back: %v", v, err)
		}
		got, err := d.value(goSink{})
		if err != nil {
			t.Fatalf("%v: %v", v, err)
		}
		if b, ok := v.(*big.Int); ok {
			if got.(*big.Int).Cmp(b) != 0 {
				t.Errorf("got %v, want %v", got, v)
			}
			continue
		}
		if !reflect.DeepEqual(got, v) {
			t.Errorf("got %#v, want %#v", got, v)
		}
	}
}

func TestWireRefusesBadInput(t *testing.T) {
	cases := map[string][]byte{
		"unknown tag":         {99},
		"text past the end":   {tagText, 10, 0, 0, 0, 'a'},
		"huge list count":     {tagList, 0xff, 0xff, 0xff, 0xff},
		"row key past end":    {tagRow, 1, 0, 0, 0, 5, 0, 0, 0},
		"int without bytes":   {tagInt, 1, 2},
		"empty":               {},
		"absent list no kind": {tagAbsentList},
		"narrow int no width": {tagNarrowInt},
	}
	for name, body := range cases {
		if _, err := (&decoder{b: body}).value(goSink{}); err == nil {
			t.Errorf("%s: no error", name)
		}
	}
	// Nesting past the limit.
	deep := make([]byte, 0, 5*(maxDepth+2))
	for i := 0; i < maxDepth+2; i++ {
		deep = append(deep, tagList, 1, 0, 0, 0)
	}
	deep = append(deep, tagAbsent)
	if _, err := (&decoder{b: deep}).value(goSink{}); err == nil {
		t.Error("deep nesting: no error")
	}
}

func TestStarlarkJSON(t *testing.T) {
	d := starlark.NewDict(2)
	_ = d.SetKey(starlark.String("b"), starlark.MakeInt(1))
	_ = d.SetKey(starlark.String("a"), starlark.Float(2))
	cases := []struct {
		v    starlark.Value
		want string
	}{
		{starlark.None, "null"},
		{starlark.Float(1e21), "1e+21"},
		{starlark.Float(1e-7), "1e-7"},
		{starlark.Float(123456789), "123456789"},
		{starlark.Float(-0.5), "-0.5"},
		{starlark.String("a<b>&\"\\\x7f\u2029\xff"), `"a\u003cb\u003e\u0026\"\\` + "\x7f" + `\u2029` + "\ufffd\""},
		{d, `{"b":1,"a":2}`},
		{starlark.Tuple{d}, `[{"a":2,"b":1}]`},
	}
	for _, c := range cases {
		got, err := starlarkToJSONString(c.v)
		if err != nil || got != c.want {
			t.Errorf("%v: got %q (%v), want %q", c.v, got, err, c.want)
		}
	}
	if _, err := starlarkToJSONString(starlark.NewList([]starlark.Value{starlark.Float(math.NaN())})); err == nil {
		t.Error("NaN inside a list: no error")
	}
}

func bufioReader(b []byte) *bufio.Reader { return bufio.NewReader(bytes.NewReader(b)) }

// An answer of the agent that this side cannot take (nested past the limit: FromJSON of a deep
// document) fails that host call with a clear error; the link stays in step for the next call.
func TestHostCallAnswerNestedTooDeeply(t *testing.T) {
	deep := newFrame(msgAnswer)
	deep.u8(1)
	for i := 0; i < maxDepth+5; i++ {
		deep.u8(tagList)
		deep.u32(1)
	}
	deep.u8(tagAbsent)
	plain := newFrame(msgAnswer)
	plain.u8(1)
	plain.value("ok")
	in := append(append([]byte{}, deep.bytes()...), plain.bytes()...)
	r, w, err := os.Pipe()
	if err != nil {
		t.Fatal(err)
	}
	defer r.Close()
	defer w.Close()
	h := &host{out: w}
	for _, s := range []sink{goSink{}, treeSink{}} {
		h.in = &frameReader{r: bufioReader(in)}
		v, err := h.call("lib.FromJSON", []interface{}{"[[[]]]"}, s)
		want := "FromJSON: valor aninhado fundo demais (mais de 1000 níveis)"
		if err == nil || err.Error() != want {
			t.Errorf("%T: got %v, %v; want the error %q", s, v, err, want)
		}
		if v, err := h.call("lib.Trim", []interface{}{" ok "}, s); err != nil || v != "ok" {
			t.Errorf("%T: next call got %v, %v; want ok", s, v, err)
		}
	}
}
