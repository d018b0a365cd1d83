// The screens through the real window, on a home folder with Messages, Calendar and Reminders
// databases and a store seeded by the library's own code: each screen opens from the sidebar and
// shows the seeded data, and a promise ticked done stays done when its screen is opened again and
// after a restart. Driven as a user does, by clicks; every wait is on what the page shows.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { By } from 'selenium-webdriver';

import { launch, setUp, waitFor } from './window_harness.mjs';
import { click, morningZone, pastIntroduction, screenshot, seededHome, shows, waitText } from './screens_support.mjs';

let env;
let app;
let home;

before(async () => {
  env = await setUp({ timeZone: morningZone() });
  ({ home } = await seededHome(env));
  app = await launch(env, { home });
  await pastIntroduction(app.driver);
});

after(async () => {
  if (app) await app.terminate().catch(() => {});
  if (env) await env.tearDown();
});

// The page's h2 headings.
async function headings() {
  return app.driver.executeScript("return [...document.querySelectorAll('h2')].map((h) => h.textContent)");
}

// Opens a screen from the sidebar and, when it has a fixed heading, waits for it.
async function open(name, headingText = name) {
  const item = `//nav//button[contains(@class, 'view-item')][span[normalize-space(.)='${name}']]`;
  await waitFor(`the sidebar's ${name}`, async () => (await app.driver.findElements(By.xpath(item))).length > 0);
  await (await app.driver.findElement(By.xpath(item))).click();
  await waitFor(`the ${name} screen`, async () =>
    (await app.driver.findElement(By.xpath(item)).getAttribute('aria-current')) === 'page' &&
    (headingText === null || (await headings()).includes(headingText)),
  );
}

// The promise row holding `text`, and whether its tick is on.
async function promiseTick(text) {
  const rows = await app.driver.findElements(By.xpath(`//li[contains(@class, 'sc-promise')][.//span[normalize-space(.)='${text}']]`));
  if (rows.length === 0) return null;
  return rows[0].findElement(By.css('input.sc-tick'));
}

test('Today greets the user with the day\'s events, the promises due and the plan\'s next step', async () => {
  const d = app.driver;
  await open('Today', null);
  for (const text of ['Dentist', 'Send Maren the cabin booking link', 'Book the cabin', 'Pack for the lake', 'Take the 9:10 ferry on Saturday']) {
    await waitText(d, text);
  }
  await screenshot(d, 'ui-today');
});

test('Promises lists both directions, with the person and the quote', async () => {
  const d = app.driver;
  await open('Promises');
  await waitText(d, 'Send Maren the cabin booking link');
  await waitText(d, '“Sure, I\'ll send it to you tomorrow evening.”');
  await waitText(d, 'Pack the lanterns');
  assert.equal(await shows(d, 'Book the lake cabin'), false, 'a promise of others is on the "You promised" tab');
  await screenshot(d, 'ui-promises-mine');
  await click(d, 'Waiting on others');
  await waitText(d, 'Book the lake cabin');
  await waitText(d, 'Bring the tent and the camping stove');
  await screenshot(d, 'ui-promises-others');
});

test('People lists the people and the group; a person shows what is open between you', async () => {
  const d = app.driver;
  await open('People');
  for (const name of ['Maren Holt', 'Jonas Berg']) await waitText(d, name);
  await screenshot(d, 'ui-people');
  await (await d.findElement(By.xpath("//button[contains(@class, 'sc-person-row')][.//span[normalize-space(.)='Maren Holt']]"))).click();
  await waitFor('Maren\'s page', async () => (await headings()).includes('Maren Holt'));
  await waitText(d, 'Open between you');
  await waitText(d, 'Send Maren the cabin booking link');
  await waitText(d, 'Could you send me the cabin booking link before the weekend?');
  await screenshot(d, 'ui-person');
});

test('Calendar shows the events and reminders of the month, and a week', async () => {
  const d = app.driver;
  await open('Calendar', null);
  for (const text of ['Dentist', 'Ferry to the lake', 'Buy sunscreen']) await waitText(d, text);
  await screenshot(d, 'ui-calendar-month');
  await click(d, 'Week');
  await waitText(d, 'Dentist');
  await screenshot(d, 'ui-calendar-week');
});

test('Plans shows the plan; its page has its steps and where it came up', async () => {
  const d = app.driver;
  await open('Plans');
  await waitText(d, 'Lake cabin weekend');
  await waitText(d, 'Book the cabin');
  await screenshot(d, 'ui-plans');
  await (await d.findElement(By.xpath("//button[contains(@class, 'sc-plan-open')][.//span[normalize-space(.)='Lake cabin weekend']]"))).click();
  await waitFor('the plan\'s page', async () => (await headings()).includes('Lake cabin weekend'));
  for (const text of ['Take the 9:10 ferry on Saturday', 'Who brings the food', 'Where it came up']) await waitText(d, text);
  await screenshot(d, 'ui-plan');
});

test('a promise ticked done is still done when Promises opens again, and after a restart', async () => {
  const text = 'Send Maren the cabin booking link';
  const isDone = async () => {
    const tick = await promiseTick(text);
    return tick !== null && (await tick.isSelected());
  };
  const openShowingDone = async () => {
    await open('Promises');
    const box = "//label[normalize-space(.)='Show done']/input";
    await waitFor('"Show done"', async () => (await app.driver.findElements(By.xpath(box))).length > 0);
    const showDone = await app.driver.findElement(By.xpath(box));
    if (!(await showDone.isSelected())) await showDone.click();
  };

  await open('Promises');
  await waitText(app.driver, text);
  await (await promiseTick(text)).click();
  // Gone from the open list once the list is fetched again.
  await waitFor('the ticked promise to leave the open list', async () => !(await shows(app.driver, text)));

  await open('People');
  await openShowingDone();
  await waitFor('the ticked promise, done', isDone);
  await screenshot(app.driver, 'ui-promises-done');

  await app.terminate();
  app = null;
  app = await launch(env, { home });
  await openShowingDone();
  await waitFor('the ticked promise, done after a restart', isDone);
  // The others are still open.
  const other = await promiseTick('Pack the lanterns');
  assert.ok(other);
  assert.equal(await other.isSelected(), false);
});
