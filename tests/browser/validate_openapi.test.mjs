// Validates openapi.yaml against the OpenAPI 3.1 JSON schema and checks that
// every $ref resolves. A deliberately broken copy must fail, so a pass shows
// the validator looked at the document. Given the executable too, also
// validates the document it serves with a token file set. Usage: node
// validate_openapi.test.mjs [path/to/openapi.yaml [path/to/tolvane]].
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import path from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";

import { Validator } from "@seriousme/openapi-schema-validator";
import { parse } from "yaml";

import { startService, writeTokenFile } from "./service.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const documentPath = process.argv[2] ?? path.join(here, "..", "..", "openapi.yaml");
const binary = process.argv[3];

test("openapi.yaml is a valid OpenAPI 3.1.0 document", async () => {
  const validator = new Validator();
  const result = await validator.validate(documentPath);
  assert.equal(result.valid, true, JSON.stringify(result.errors, null, 2));
  assert.equal(validator.version, "3.1");
  assert.equal(validator.specificationVersion, "3.1.0");
  const resolved = validator.resolveRefs();
  const [parameter] = resolved.paths["/artifact"].get.parameters;
  assert.equal(parameter.name, "id");
  assert.equal(parameter.schema.pattern, "^[A-Za-z0-9_@-]{1,128}$");
});

test("the validator rejects a broken copy", async () => {
  const broken = parse(await readFile(documentPath, "utf-8"));
  broken.components.parameters.ArtifactId.in = "body";  // no such location in 3.1
  const result = await new Validator().validate(broken);
  assert.equal(result.valid, false);
});

test("the document served with a token file is valid and declares the bearer scheme", { skip: !binary }, async () => {
  const tokens = await writeTokenFile("tlv_validator", "read:*");
  const service = await startService(path.resolve(binary), { TOLVANE_TOKEN_FILE: tokens.file });
  try {
    const answer = await fetch(`${service.base}/openapi.yaml`);
    assert.equal(answer.status, 200);
    const served = parse(await answer.text());
    const validator = new Validator();
    const result = await validator.validate(served);
    assert.equal(result.valid, true, JSON.stringify(result.errors, null, 2));
    assert.equal(validator.specificationVersion, "3.1.0");
    assert.deepEqual(served.components.securitySchemes.bearerToken, {
      type: "http",
      scheme: "bearer",
      description: served.components.securitySchemes.bearerToken.description,
    });
    for (const op of ["get", "post"]) {
      const operation = served.paths["/artifact"][op];
      assert.deepEqual(operation.security, [{ bearerToken: [] }]);
      for (const status of ["400", "401", "403"]) assert.ok(operation.responses[status], `${op} ${status}`);
    }
  } finally {
    await service.stop();
    await tokens.remove();
  }
});
