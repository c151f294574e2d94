import { describe, expect, it } from 'vitest';
import { changeLanguage, t } from '../../i18n';
import { recoverableFixture, scanFixture, startResultFixture } from '../../test/uploads';
import { collectLeftOut } from './leftOut';
import { describeFileFailure, percentOf, recoverEntryView, waitingMessageKey } from './runText';

describe('percentOf', () => {
  it.each([
    [0, 0, 0],
    [5, 0, 0],
    [5, -1, 0],
    [0, 100, 0],
    [1, 200, 1], // 0.5 % rounds half up
    [1, 201, 0],
    [2048, 4096, 50],
    [5000, 4096, 100],
  ])('%d of %d is %d %%', (value, total, expected) => {
    expect(percentOf(value, total)).toBe(expected);
  });
});

describe('waitingMessageKey', () => {
  it.each([
    ['UPLOAD_INTERRUPTED:session_finalizing', 'upload.run.waitingFinalizing'],
    ['UPLOAD_INTERRUPTED:rate_limited:30', 'upload.run.waitingBusy'],
    ['UPLOAD_INTERRUPTED:server_outdated', 'upload.run.waitingUpdating'],
    ['UPLOAD_INTERRUPTED:network', 'upload.run.waiting'],
    ['UPLOAD_INTERRUPTED:http_503', 'upload.run.waiting'],
    ['UPLOAD_INTERRUPTED', 'upload.run.waiting'],
    ['', 'upload.run.waiting'],
    [null, 'upload.run.waiting'],
  ])('%j gives %s', (error, key) => {
    expect(waitingMessageKey(error)).toBe(key);
  });
});

describe('describeFileFailure', () => {
  it.each([
    [null, ''],
    ['', ''],
    ['file: not found', 'fichier introuvable (déplacé ou supprimé)'],
    ['file: permission denied', 'accès au fichier refusé'],
    ['file: size changed (10 → 12 bytes)', 'fichier modifié pendant le téléversement'],
    ['file: not found (again)', 'fichier illisible'],
    ['file: interrupted', 'fichier illisible'],
    ['network: connection reset by peer', 'connexion perdue'],
    ['network', 'connexion perdue'],
    ['asset SKIPPED', 'ignorée par Arvelune (doublon ou fichier invalide)'],
    ['asset SKIPPED twice', 'refusée par Arvelune'],
    ['asset REJECTED', 'refusée par Arvelune'],
    ['attempt budget exhausted', 'trop de tentatives'],
    ['HTTP 413', 'refusée par le serveur (HTTP 413)'],
    ['HTTP 413 Payload Too Large', 'erreur inconnue'],
    ['HTTP ', 'erreur inconnue'],
    ['storage quota', 'erreur inconnue'],
  ])('%j reads %j', (error, text) => {
    expect(describeFileFailure(error, t)).toBe(text);
  });

  it('follows the language', async () => {
    await changeLanguage('en');
    expect(describeFileFailure('HTTP 500', t)).toBe('refused by the server (HTTP 500)');
  });
});

describe('recoverEntryView', () => {
  it.each([
    // status, pending, failed → count key, count, action
    ['closed', 4, 2, 'upload.recover.remaining', 6, 'newSession'],
    ['closed', 0, 3, 'upload.recover.remaining', 3, 'newSession'],
    ['interrupted', 0, 2, 'upload.recover.failed', 2, 'retry'],
    ['partial', 0, 1, 'upload.recover.failed', 1, 'retry'],
    ['interrupted', 3, 2, 'upload.recover.remaining', 3, 'resume'],
    ['paused', 0, 0, 'upload.recover.remaining', 0, 'resume'],
  ] as const)('%s with %d pending and %d failed: %s %d, %s', (status, pending, failed, countKey, count, action) => {
    expect(recoverEntryView(recoverableFixture('s', status, { total: 10, pending, failed }))).toEqual({
      countKey,
      count,
      total: 10,
      action,
    });
  });
});

describe('collectLeftOut', () => {
  it('lists the vanished files, then unreadable, RAW, too large and unsupported ones, by name', () => {
    const result = startResultFixture({
      missing: ['/p/gone.jpg', 'C:\\Photos\\moved.jpg'],
      refused: scanFixture(['/p/ignored-accepted.jpg'], {
        raw: ['/p/a.cr2'],
        tooLarge: ['/p/huge.tif'],
        unsupported: ['/p/empty.jpg'],
        unreadable: ['/mnt/share'],
      }),
    });
    expect(collectLeftOut(result)).toEqual([
      { name: 'gone.jpg', path: '/p/gone.jpg', reason: 'missing' },
      { name: 'moved.jpg', path: 'C:\\Photos\\moved.jpg', reason: 'missing' },
      { name: 'share', path: '/mnt/share', reason: 'unreadable' },
      { name: 'a.cr2', path: '/p/a.cr2', reason: 'raw' },
      { name: 'huge.tif', path: '/p/huge.tif', reason: 'tooLarge' },
      { name: 'empty.jpg', path: '/p/empty.jpg', reason: 'unsupported' },
    ]);
  });

  it('an unreadable path refused without a failed read carries its reason code, whatever the code', () => {
    const result = startResultFixture({
      refused: scanFixture([], {
        raw: ['photos/x.cr2'],
        unreadable: ['/mnt/share', 'photos', '/p/\uFFFD.jpg', '/p/new'],
        unreadableReasons: [
          { path: 'photos', reason: 'PATH_NOT_ABSOLUTE' },
          { path: '/p/\uFFFD.jpg', reason: 'NAME_NOT_UTF8' },
          { path: '/p/new', reason: 'SOMETHING_NEW' },
          { path: 'photos/x.cr2', reason: 'PATH_NOT_ABSOLUTE' },
        ],
      }),
    });
    expect(collectLeftOut(result)).toEqual([
      { name: 'share', path: '/mnt/share', reason: 'unreadable' },
      { name: 'photos', path: 'photos', reason: 'unreadable', cause: 'PATH_NOT_ABSOLUTE' },
      { name: '\uFFFD.jpg', path: '/p/\uFFFD.jpg', reason: 'unreadable', cause: 'NAME_NOT_UTF8' },
      { name: 'new', path: '/p/new', reason: 'unreadable', cause: 'SOMETHING_NEW' },
      { name: 'x.cr2', path: 'photos/x.cr2', reason: 'raw' },
    ]);
  });

  it('nothing left out gives an empty list', () => {
    expect(collectLeftOut(startResultFixture())).toEqual([]);
  });
});
