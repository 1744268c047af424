import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { compactJson, fetchManifest, type HttpResponse } from "../src/manifest";

function service(response: HttpResponse) {
  const requests: { url: string; headers: Record<string, string>; body: string }[] = [];
  const post = async (url: string, headers: Record<string, string>, body: string) => {
    requests.push({ url, headers, body });
    return response;
  };
  return { post, requests };
}

describe("fetchManifest", () => {
  test("posts the fixed request and takes the manifest from meta, whatever the status", async () => {
    const meta = '{"force":"1.2.0","entry":"game"}';
    const { post, requests } = service({ status: 500, body: JSON.stringify({ meta, other: 1 }) });
    const manifest = await fetchManifest(post, "params.example:8443");
    assert.deepEqual(requests, [
      {
        url: "https://params.example:8443/v2/rpc/getparameter?unwrap=true",
        headers: { "Content-Type": "application/json; charset=utf-8" },
        body: '{"key":"version2"}',
      },
    ]);
    assert.deepEqual(manifest.value, { force: "1.2.0", entry: "game" });
  });

  const badBodies: [string, string][] = [
    ["an empty body", ""],
    ["a body that is not JSON", "<html>bad gateway</html>"],
    ["an object without meta", '{"value":"{}"}'],
    ["meta as an object", '{"meta":{"force":"1.0.0"}}'],
    ["meta that does not hold JSON", '{"meta":"force=1.0.0"}'],
    ["an array", '[{"meta":"{}"}]'],
  ];
  for (const [name, body] of badBodies) {
    test(`fails on ${name}`, async () => {
      await assert.rejects(fetchManifest(service({ status: 200, body }).post, "params.example"));
    });
  }

  test("keeps the manifest text as received, only without the spaces between tokens", async () => {
    // Integer-like keys would jump to the front, and 1.0 would become 1, if the value were re-serialised.
    const meta = '{\n  "force": "2.0.0",\n  "b": 1.0,\n  "10": "a \\" b, c",\n  "download": { "linux": { "url": "x y" } }\n}';
    const { post } = service({ status: 200, body: JSON.stringify({ meta }) });
    const manifest = await fetchManifest(post, "params.example");
    assert.equal(manifest.compact, '{"force":"2.0.0","b":1.0,"10":"a \\" b, c","download":{"linux":{"url":"x y"}}}');
    assert.deepEqual(JSON.parse(manifest.compact), manifest.value);
  });
});

test("compactJson leaves escapes at the end of a string intact", () => {
  assert.equal(compactJson('[ "a\\\\" , "\\"" ]'), '["a\\\\","\\""]');
});
