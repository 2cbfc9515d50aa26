// Validates a CycloneDX 1.6 JSON document with the reference library's
// strict JSON validator: exit 0 when valid, 1 with the schema's findings
// on one line when not, 2 when it could not be read or checked.
'use strict';
const fs = require('fs');
const CDX = require('@cyclonedx/cyclonedx-library');

const path = process.argv[2];
let text;
try {
  text = fs.readFileSync(path, 'utf8');
} catch (error) {
  console.log(`cannot read ${path}: ${error.message}`);
  process.exit(2);
}
// The library names each CycloneDX version by its number.
const CYCLONEDX_VERSION = '1.6';
const validator = new CDX.Validation.JsonStrictValidator(CYCLONEDX_VERSION);
validator.validate(text).then(
  (errors) => {
    if (errors === null) {
      console.log('valid CycloneDX 1.6');
      return;
    }
    console.log('not valid CycloneDX 1.6: ' + JSON.stringify(errors));
    process.exit(1);
  },
  (error) => {
    console.log(`not checked: ${error.message}`);
    process.exit(2);
  });
